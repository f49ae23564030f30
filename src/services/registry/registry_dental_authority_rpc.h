#pragma once

#include "services/registry/registry_dental_authority_request_snapshot.h"
#include "services/registry/verified_registry_authority_liveness.h"

// The liveness of the clinic's registry authority, for one request.
class RegistryDentalAuthorityRpc {
public:
    virtual ~RegistryDentalAuthorityRpc() = default;
    virtual VerifiedRegistryAuthorityLiveness fetch(const RegistryDentalAuthorityRequestSnapshot& request) = 0;
};
