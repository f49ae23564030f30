#pragma once

#include <QString>

// Why the dental module authority refused a manifest.
enum class DentalModuleAuthorityVerdict {
    malformed,
    authorityModeMismatch,
    tenantMismatch,
    registryAuthorityCertificateMismatch,
    registryRosterUnavailable,
    registryClockRollback,
    registryProvenanceMismatch,
    registryDeviceUnknown,
    registryMissingAdminEvidence,
    registryAdministratorRequired,
    registryKeyMismatch,
    registryEpochMismatch,
    registryAuthorizationRevisionMismatch,
    manifestSignatureInvalid,
};

// "DentalModuleAuthorityVerdict." followed by the value's name.
QString dentalModuleAuthorityVerdictText(DentalModuleAuthorityVerdict verdict);
