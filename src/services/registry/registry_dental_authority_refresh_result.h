#pragma once

#include "services/registry/registry_dental_authority_outcome_code.h"

// What one refresh of the dental modules' registry authority came to. Every caller that shared a
// refresh holds the same result.
struct RegistryDentalAuthorityRefreshResult {
    RegistryDentalAuthorityOutcomeCode code;
};
