/*
 * Builds an intent from private copies of its byte arrays and rejects a purpose and digest that do
 * not belong together; snapshot() runs through the same constructor and so repeats the checks.
 */
#include "services/security/prepared_action_intent.h"

#include "runtime/format_error.h"

namespace {
// Building from pointer and length forces a deep copy. Copying a QByteArray would merely share its
// data, which may even be memory the caller owns.
QByteArray copyOf(QByteArrayView bytes) { return QByteArray(bytes.data(), bytes.size()); }
}  // namespace

PreparedActionIntent::PreparedActionIntent(QString intentId_, QString clinicId_, QString deviceId_,
                                           QByteArrayView commitment_, std::int64_t authorizationRevision_,
                                           std::int64_t keyEpoch_, QByteArrayView serverNonce_, Instant issuedAt_,
                                           Instant sealDeadline_, std::optional<RegistryActionPurpose> purpose_,
                                           std::optional<QByteArray> serverArgumentDigest_, QByteArrayView intentDigest_)
    : intentId(std::move(intentId_)),
      clinicId(std::move(clinicId_)),
      deviceId(std::move(deviceId_)),
      commitment(copyOf(commitment_)),
      authorizationRevision(authorizationRevision_),
      keyEpoch(keyEpoch_),
      serverNonce(copyOf(serverNonce_)),
      issuedAt(issuedAt_),
      sealDeadline(sealDeadline_),
      purpose(purpose_),
      intentDigest(copyOf(intentDigest_))
{
    if (serverArgumentDigest_)
        serverArgumentDigest = copyOf(*serverArgumentDigest_);
    // An empty but present digest passes this test and fails the next one, since 0 is not 32.
    if (purpose.has_value() != serverArgumentDigest.has_value())
        throw FormatError(QStringLiteral("registry purpose/digest pair mismatch"));
    if (serverArgumentDigest && serverArgumentDigest->size() != 32)
        throw FormatError(QStringLiteral("server argument digest must be 32 bytes"));
}

PreparedActionIntent PreparedActionIntent::snapshot() const
{
    // The fields are public and can change after construction: if purpose was reset while the
    // digest stayed, this throws FormatError.
    return PreparedActionIntent(intentId, clinicId, deviceId, commitment, authorizationRevision, keyEpoch, serverNonce,
                                issuedAt, sealDeadline, purpose, serverArgumentDigest, intentDigest);
}
