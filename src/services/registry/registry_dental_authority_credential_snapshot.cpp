/*
 * Builds, copies and compares snapshots of a device credential. The default constructor is
 * private, so outside code gets its first snapshot from checked(), which throws on invalid parts
 * before any object is filled in. clone() duplicates an existing one, and sameCredentialAs()
 * compares two, leaving the secret to constantTimeSame().
 */
#include "services/registry/registry_dental_authority_credential_snapshot.h"

#include "runtime/byte_codecs.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_dental_authority_liveness_invalid.h"
#include "services/registry/secure_registry_credential_store.h"

#include <QRegularExpression>

namespace {
bool isCanonicalLowerUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}
}  // namespace

RegistryDentalAuthorityCredentialSnapshot RegistryDentalAuthorityCredentialSnapshot::checked(QString deviceId,
                                                                                             std::int64_t epoch,
                                                                                             QString fingerprint,
                                                                                             QByteArrayView deviceSecret)
{
    // Epochs 1 and MaxEpoch both pass, 0 does not. Each failed check gives the same code, so the
    // caller cannot tell which part was refused.
    if (!isCanonicalLowerUuid(deviceId) || !SecureRegistryCredentialStore::isDeviceSecret(deviceSecret) || epoch < 1
        || epoch > MaxEpoch || fingerprint.size() != 64 || !ByteCodecs::isLowerHex(fingerprint))
        throw RegistryDentalAuthorityLivenessInvalid(QStringLiteral("credential_snapshot"));
    RegistryDentalAuthorityCredentialSnapshot snapshot;
    snapshot._deviceId = std::move(deviceId);
    snapshot._epoch = epoch;
    snapshot._fingerprint = std::move(fingerprint);
    snapshot._secret = SecureBuffer(deviceSecret);
    return snapshot;
}

RegistryDentalAuthorityCredentialSnapshot RegistryDentalAuthorityCredentialSnapshot::clone() const
{
    // Copying is explicit because the declared move operations rule out an implicit copy; the
    // secret is duplicated through its own clone().
    RegistryDentalAuthorityCredentialSnapshot copy;
    copy._deviceId = _deviceId;
    copy._epoch = _epoch;
    copy._fingerprint = _fingerprint;
    copy._secret = _secret.clone();
    return copy;
}

bool RegistryDentalAuthorityCredentialSnapshot::constantTimeSame(QByteArrayView a, QByteArrayView b) noexcept
{
    const qsizetype longer = std::max(a.size(), b.size());
    // Starting from the lengths keeps a text from matching its zero-padded longer form: sizes 43
    // and 42 give 43 ^ 42 = 1, so the result is false whatever the bytes.
    std::uint64_t diff = std::uint64_t(a.size()) ^ std::uint64_t(b.size());
    for (qsizetype i = 0; i < longer; ++i) {
        const std::uint8_t x = i < a.size() ? std::uint8_t(a[i]) : 0;
        const std::uint8_t y = i < b.size() ? std::uint8_t(b[i]) : 0;
        diff |= std::uint64_t(x ^ y);
    }
    return diff == 0;
}

bool RegistryDentalAuthorityCredentialSnapshot::sameCredentialAs(const RegistryDentalAuthorityCredentialSnapshot& other) const
{
    // Computed ahead of the && chain, which would otherwise skip the secret once the id, epoch or
    // fingerprint differed.
    const bool secrets = constantTimeSame(_secret.view(), other._secret.view());
    return _deviceId == other._deviceId && _epoch == other._epoch && _fingerprint == other._fingerprint && secrets;
}
