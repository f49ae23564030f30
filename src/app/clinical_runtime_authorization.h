#pragma once

#include "services/access_gate/clinic_operating_mode.h"

#include <functional>
#include <optional>

class AuthorizationAwareClinicalRuntime;
class RegistryRuntimeHolders;

// The root application's authorization callback: hands each gate pass to the registry-authorized
// runtime (or, without a registry, stops the transports on an unconfirmed pass), then gives the
// mode to the privileged-action guard. `registryGoverned` without a registry wiring fails at once
// with RegistryAuthorizationUnavailable; on any failure the guard's mode is cleared and the
// failure passes on.
class ClinicalRuntimeAuthorization {
public:
    using GuardMode = std::function<void(std::optional<ClinicOperatingMode>)>;

    ClinicalRuntimeAuthorization(RegistryRuntimeHolders& holders, AuthorizationAwareClinicalRuntime& transports,
                                 GuardMode applyGuardMode);

    void apply(std::optional<ClinicOperatingMode> mode);

private:
    RegistryRuntimeHolders& _holders;
    AuthorizationAwareClinicalRuntime& _transports;
    GuardMode _applyGuardMode;
};
