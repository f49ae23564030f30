#pragma once

#include <QString>

// The outcome of one refresh of the registry's dental authority.
enum class RegistryDentalAuthorityOutcomeCode {
    adopted,
    stateUnavailable,
    refreshUnavailable,
    identityChanged,
    verificationDenied,
    verificationUnavailable,
    clockUnavailable,
    authorizationDenied,
    livenessUnavailable,
    timeInvalid,
    authorityMismatch,
    administratorRequired,
    adoptionDenied,
};

// "RegistryDentalAuthorityOutcomeCode." followed by the value's name.
QString registryDentalAuthorityOutcomeCodeText(RegistryDentalAuthorityOutcomeCode code);
