#pragma once

#include "services/registry/registry_dental_authority_refresh_result.h"

#include <memory>

// Renews the registry authority the admission roster holds for the dental modules: one refresh
// forces a fresh sign-in token, asks the registry for the liveness of the clinic's authority,
// cross-checks both against this device's identity and adopts the result into the roster.
// A refresh never fails: every problem is an outcome code.
class RegistryDentalAuthorityCoordinator {
public:
    virtual ~RegistryDentalAuthorityCoordinator() = default;
    // Never null.
    virtual std::shared_ptr<const RegistryDentalAuthorityRefreshResult> refreshAndAdopt() = 0;
};
