/*
 * Applies an operating mode to the clinical runtime first and to the guard second, so the guard
 * takes a mode only once the runtime has accepted it. Any failure resets the guard to no mode and
 * still reaches the caller.
 */
#include "app/clinical_runtime_authorization.h"

#include "app/authorization_aware_clinical_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "services/registry/registry_authorization_unavailable.h"

ClinicalRuntimeAuthorization::ClinicalRuntimeAuthorization(RegistryRuntimeHolders& holders,
                                                           AuthorizationAwareClinicalRuntime& transports,
                                                           GuardMode applyGuardMode)
    : _holders(holders), _transports(transports), _applyGuardMode(std::move(applyGuardMode))
{
}

void ClinicalRuntimeAuthorization::apply(std::optional<ClinicOperatingMode> mode)
{
    try {
        const std::shared_ptr<RegistryAuthorizedClinicalRuntime> authorized = _holders.authorizedRuntime();
        if (mode) {
            // Setting a mode needs the authorized runtime; clearing one works without it, through
            // the transports.
            if (!authorized)
                throw RegistryAuthorizationUnavailable();
            authorized->apply(mode);
        } else if (authorized) {
            authorized->apply(std::nullopt);
        } else {
            _transports.apply(std::nullopt);
        }
        if (_applyGuardMode)
            _applyGuardMode(mode);
    } catch (...) {
        // A failure of the reset is swallowed, so the rethrow below carries the first error.
        try {
            if (_applyGuardMode)
                _applyGuardMode(std::nullopt);
        } catch (...) {
        }
        throw;
    }
}
