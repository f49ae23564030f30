/*
 * Maps each refresh outcome to a fixed text made of the enum's name, a dot and the enumerator's
 * name, so timeInvalid becomes "RegistryDentalAuthorityOutcomeCode.timeInvalid".
 */
#include "services/registry/registry_dental_authority_outcome_code.h"

QString registryDentalAuthorityOutcomeCodeText(RegistryDentalAuthorityOutcomeCode code)
{
    using C = RegistryDentalAuthorityOutcomeCode;
    const char* name = "adopted";
    // There is no default branch, and name already holds "adopted" on entry, so a new enumerator
    // needs its own case here to get its own text. Renaming an enumerator does not change the
    // text, as the strings are written out by hand.
    switch (code) {
    case C::adopted: name = "adopted"; break;
    case C::stateUnavailable: name = "stateUnavailable"; break;
    case C::refreshUnavailable: name = "refreshUnavailable"; break;
    case C::identityChanged: name = "identityChanged"; break;
    case C::verificationDenied: name = "verificationDenied"; break;
    case C::verificationUnavailable: name = "verificationUnavailable"; break;
    case C::clockUnavailable: name = "clockUnavailable"; break;
    case C::authorizationDenied: name = "authorizationDenied"; break;
    case C::livenessUnavailable: name = "livenessUnavailable"; break;
    case C::timeInvalid: name = "timeInvalid"; break;
    case C::authorityMismatch: name = "authorityMismatch"; break;
    case C::administratorRequired: name = "administratorRequired"; break;
    case C::adoptionDenied: name = "adoptionDenied"; break;
    }
    return QStringLiteral("RegistryDentalAuthorityOutcomeCode.") + QLatin1String(name);
}
