#pragma once

#include "services/registry/registry_dental_authority_outcome_code.h"

// Renews the registry authority the admission roster holds for the dental modules: one refresh
// forces a fresh sign-in token, asks the registry for the liveness of the clinic's authority,
// cross-checks both against this device's identity and adopts the result into the roster.
// A refresh never fails: every problem is an outcome code.
class RegistryDentalAuthorityCoordinator {
public:
    virtual ~RegistryDentalAuthorityCoordinator() = default;
    virtual RegistryDentalAuthorityOutcomeCode refreshAndAdopt() = 0;
};
