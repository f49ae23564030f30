#pragma once

#include "services/registry/registry_dental_authority_state_snapshot.h"

#include <optional>

// Who is asking for the registry's dental authority (the coordinator reads it around every step).
class RegistryDentalAuthorityState {
public:
    virtual ~RegistryDentalAuthorityState() = default;
    // Nothing when the identity cannot be read whole and unchanged; never fails.
    virtual std::optional<RegistryDentalAuthorityStateSnapshot> snapshot() = 0;
    // A fresh sign-in token; fails with the state's or the sign-in's error.
    virtual void forceAuthRefresh() = 0;
};
