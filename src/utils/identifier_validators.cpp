/*
 * Tests identifiers against strict lower-case patterns and builds a clinic's tenant identity from
 * them. The identity starts from a checked clinic ID, adds a SHA-256 fingerprint of it, and adds a
 * legacy fingerprint when a legacy key is given. Malformed caller input raises FormatError, while
 * a missing or failing derivation raises StateError.
 */
#include "utils/identifier_validators.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "utils/legacy_tenant_fingerprint_source.h"

#include <openssl/evp.h>

const QRegularExpression& IdentifierValidators::_canonicalLowercaseUuidPattern()
{
    // Compiled once, on first use, and then shared by later calls.
    static const QRegularExpression p(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return p;
}

const QRegularExpression& IdentifierValidators::_canonicalRegistryUuidPattern()
{
    // The third group must start with 1 to 5, so a version 7 UUID passes isCanonicalLowercaseUuid
    // but not this pattern.
    static const QRegularExpression p(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return p;
}

const QRegularExpression& IdentifierValidators::_legacyTenantFingerprintPattern()
{
    static const QRegularExpression p(QStringLiteral("^[0-9a-f]{64}$"));
    return p;
}

// QRegularExpression's "$" also matches before a final newline; the length checks
// keep "<uuid>\n" out.
bool IdentifierValidators::isCanonicalLowercaseUuid(QStringView text)
{
    return text.size() == 36 && _canonicalLowercaseUuidPattern().match(text).hasMatch();
}

bool IdentifierValidators::isCanonicalRegistryUuid(QStringView text)
{
    return text.size() == 36 && _canonicalRegistryUuidPattern().match(text).hasMatch();
}

bool IdentifierValidators::isLegacyTenantFingerprint(QStringView text)
{
    return text.size() == 64 && _legacyTenantFingerprintPattern().match(text).hasMatch();
}

bool IdentifierValidators::isCanonicalTenantNamespace(QStringView text)
{
    return isCanonicalLowercaseUuid(text) || isLegacyTenantFingerprint(text);
}

QString IdentifierValidators::registryFingerprint(const QString& clinicId)
{
    // The prefix is part of the hashed bytes. Changing it changes the resulting fingerprints, and
    // they would no longer match namespaces stored under the old ones.
    const QByteArray input = QByteArrayLiteral("tessaro-strict-registry-v2:") + clinicId.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.constData(), size_t(input.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        throw StateError(QStringLiteral("sha256_unavailable"));
    // SHA-256 fills 32 bytes, which gives 64 hex digits, the length isLegacyTenantFingerprint also
    // asks for.
    return ByteCodecs::hexEncode(QByteArrayView(reinterpret_cast<const char*>(digest), qsizetype(length)));
}

ValidatedTenantIdentity IdentifierValidators::strictRegistryTenantIdentityForClinic(
    const QString& clinicId, const QString& legacyClinicKey, const LegacyTenantFingerprintSource* legacySource)
{
    // Checked before anything is derived, so no fingerprint is made from a malformed ID.
    if (!isCanonicalLowercaseUuid(clinicId))
        throw FormatError(QStringLiteral("invalid authoritative clinic ID"));
    QStringList further{registryFingerprint(clinicId)};
    const QString legacyKey = TextUtils::trim(legacyClinicKey);
    if (!legacyKey.isEmpty()) {
        // Leaving the legacy fingerprint out would make the clinic's older data look
        // like another clinic's, so a caller without the derivation fails instead.
        if (!legacySource)
            throw StateError(QStringLiteral("legacy_tenant_fingerprint_unavailable"));
        const QString legacy = legacySource->legacyTenantFingerprint(legacyKey);
        // The source's answer is checked too, because a malformed fingerprint in the identity
        // would match no properly stored namespace.
        if (!isLegacyTenantFingerprint(legacy))
            throw StateError(QStringLiteral("legacy_tenant_fingerprint_invalid"));
        further.append(legacy);
    }
    return ValidatedTenantIdentity(clinicId, further);
}
