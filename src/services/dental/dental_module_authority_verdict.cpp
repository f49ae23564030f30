/*
 * Maps each verdict to a fixed text through a switch and puts the type name in front, so
 * tenantMismatch becomes "DentalModuleAuthorityVerdict.tenantMismatch".
 */
#include "services/dental/dental_module_authority_verdict.h"

QString dentalModuleAuthorityVerdictText(DentalModuleAuthorityVerdict verdict)
{
    // Holds the answer for a value outside the enumeration, which matches no case and so reads as
    // malformed.
    const char* name = "malformed";
    // Without a default label, compilers that check enum switches can report a new verdict that
    // has no case here. The texts are separate literals, so renaming an enumerator leaves its text
    // as it was; both must be changed together to stay equal.
    switch (verdict) {
    case DentalModuleAuthorityVerdict::malformed: name = "malformed"; break;
    case DentalModuleAuthorityVerdict::authorityModeMismatch: name = "authorityModeMismatch"; break;
    case DentalModuleAuthorityVerdict::tenantMismatch: name = "tenantMismatch"; break;
    case DentalModuleAuthorityVerdict::registryAuthorityCertificateMismatch: name = "registryAuthorityCertificateMismatch"; break;
    case DentalModuleAuthorityVerdict::registryRosterUnavailable: name = "registryRosterUnavailable"; break;
    case DentalModuleAuthorityVerdict::registryClockRollback: name = "registryClockRollback"; break;
    case DentalModuleAuthorityVerdict::registryProvenanceMismatch: name = "registryProvenanceMismatch"; break;
    case DentalModuleAuthorityVerdict::registryDeviceUnknown: name = "registryDeviceUnknown"; break;
    case DentalModuleAuthorityVerdict::registryMissingAdminEvidence: name = "registryMissingAdminEvidence"; break;
    case DentalModuleAuthorityVerdict::registryAdministratorRequired: name = "registryAdministratorRequired"; break;
    case DentalModuleAuthorityVerdict::registryKeyMismatch: name = "registryKeyMismatch"; break;
    case DentalModuleAuthorityVerdict::registryEpochMismatch: name = "registryEpochMismatch"; break;
    case DentalModuleAuthorityVerdict::registryAuthorizationRevisionMismatch:
        name = "registryAuthorizationRevisionMismatch";
        break;
    case DentalModuleAuthorityVerdict::manifestSignatureInvalid: name = "manifestSignatureInvalid"; break;
    }
    return QStringLiteral("DentalModuleAuthorityVerdict.") + QLatin1String(name);
}
