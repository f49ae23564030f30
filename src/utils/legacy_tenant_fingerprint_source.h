#pragma once

#include <QString>

// Derives the legacy tenant fingerprint (64 lower-case hexadecimal digits) of a
// legacy clinic key. The derivation belongs to the tenant binding record of the
// local database; the identifier validators only pass the trimmed key on and add
// what comes back.
class LegacyTenantFingerprintSource {
public:
    virtual ~LegacyTenantFingerprintSource() = default;
    virtual QString legacyTenantFingerprint(const QString& trimmedLegacyClinicKey) const = 0;
};
