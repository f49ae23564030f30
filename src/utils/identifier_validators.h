#pragma once

#include "utils/validated_tenant_identity.h"

#include <QRegularExpression>
#include <QString>
#include <QStringView>

class LegacyTenantFingerprintSource;

// Canonical forms of the identifiers that registry clinics, devices, actions and
// stored tenant namespaces use. Lower-case hexadecimal only: upper case is refused.
class IdentifierValidators {
public:
    IdentifierValidators() = delete;

    // Any UUID version with the RFC 4122 variant.
    static bool isCanonicalLowercaseUuid(QStringView text);
    // UUID versions 1 to 5 with the RFC 4122 variant.
    static bool isCanonicalRegistryUuid(QStringView text);
    // A canonical lower-case UUID or a 64-hex-digit (SHA-256) fingerprint.
    static bool isCanonicalTenantNamespace(QStringView text);
    static bool isLegacyTenantFingerprint(QStringView text);

    // The clinic id as primary namespace, then its registry fingerprint and, for a
    // non-blank legacy clinic key, that key's legacy fingerprint. FormatError
    // "invalid authoritative clinic ID" for a clinic id that is not canonical.
    static ValidatedTenantIdentity strictRegistryTenantIdentityForClinic(
        const QString& clinicId, const QString& legacyClinicKey = QString(),
        const LegacyTenantFingerprintSource* legacySource = nullptr);

    // Lower-case hex SHA-256 of "tessaro-strict-registry-v2:" + clinic id (UTF-8).
    static QString registryFingerprint(const QString& clinicId);

private:
    static const QRegularExpression& _canonicalLowercaseUuidPattern();
    static const QRegularExpression& _canonicalRegistryUuidPattern();
    static const QRegularExpression& _legacyTenantFingerprintPattern();
};
