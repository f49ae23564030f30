/*
 * Binds an administrator's action to a clinic key and then to two device signatures. The
 * commitment made from the action tuple returns inside the prepared intent, where it is compared
 * with the local one before anything is signed. The signature input is rebuilt from the prepared
 * members, hashed, matched with the registry's digest and handed to the key gateway twice, the
 * second time for the user-presence signature. Checks that need no key come first, so a malformed
 * intent is refused before the gateway is called.
 */
#include "services/security/default_action_intent_crypto.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "services/security/action_intent_rejected.h"
#include "services/security/action_intent_tuple.h"
#include "services/security/active_epoch_key.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_public_key_bundle.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"

#include <QRegularExpression>

namespace {
// This is 2^53 - 1; up to here a double holds every whole number exactly. The outbox triggers set
// the same ceiling for key epoch and sequence.
constexpr std::int64_t kMaximumInteger = 9'007'199'254'740'991LL;

// Upper-case hex digits are refused rather than converted: the ids are signed as written, so
// another spelling would give another digest.
bool isCanonicalUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

// The signed document carries milliseconds only, so a finer part would go unsigned. 2,000
// microseconds pass, 1,500 do not.
bool wholeMillis(Instant instant) { return instant.micros() % 1000 == 0; }
}  // namespace

// Crypto, JSON encoder and clock are held by reference and must outlive this object; only the
// gateway is co-owned.
DefaultActionIntentCrypto::DefaultActionIntentCrypto(const ProtocolV2Crypto& crypto, const ProtocolV2CanonicalJson& json,
                                                     std::shared_ptr<DeviceKeyGateway> gateway, const Clock& clock)
    : _crypto(crypto), _json(json), _gateway(std::move(gateway)), _clock(clock)
{
}

// Epoch and precondition revision are written as decimal strings here, whereas signatureInput
// writes its integers as JSON numbers. Changing either form changes the bytes and with them the
// commitment.
QByteArray DefaultActionIntentCrypto::commitmentDocument(const ProtocolV2CanonicalJson& json, const ActionIntentTuple& tuple)
{
    return json.encode(JsonValue(JsonObject{
        {QStringLiteral("action_kind"), actionIntentWireKindText(tuple.kind())},
        {QStringLiteral("clinic_id"), tuple.clinicId()},
        {QStringLiteral("device_id"), tuple.deviceId()},
        {QStringLiteral("epoch"), QString::number(tuple.epoch())},
        {QStringLiteral("event_id"), tuple.eventId()},
        {QStringLiteral("post_mutation_digest"), b64(tuple.postMutationDigest())},
        {QStringLiteral("precondition_revision"), QString::number(tuple.preconditionRevision())},
        {QStringLiteral("target_id"), tuple.targetId()},
        {QStringLiteral("target_type"), tuple.targetType()}}));
}

ActionIntentCommitment DefaultActionIntentCrypto::commit(const ActiveEpochKey& key, const ActionIntentTuple& tuple) const
{
    if (tuple.clinicId() != key.clinicId() || tuple.epoch() != key.epoch())
        throw ActionIntentRejected(QStringLiteral("epoch_context_mismatch"));
    const QByteArray clinic = ProtocolV2Framing::uuid(tuple.clinicId());
    const QByteArray epoch = ProtocolV2Framing::uint64(key.epoch());
    const QByteArray label(kHmacLabel);
    // Clinic and epoch enter both the salt and the info, so the same epoch key material would
    // yield a different action key for another clinic or epoch.
    const QByteArray salt = _crypto.sha256(label + clinic + epoch);
    const QByteArray info = label + ProtocolV2Framing::lengthPrefix(clinic) + epoch;
    // The derived key is a wiping buffer: it is overwritten however this returns.
    const SecureBuffer actionKey = _crypto.hkdfSha256(key.key().view(), info, 32, salt);
    // The message starts with its own label, distinct from the one used for signatures, so the
    // bytes of one purpose do not pass for the other. Note that hmacSha256 of this interface takes
    // the message first and the key second, the reverse of CryptoPrimitives.
    const QByteArray message = QByteArray(kCommitmentLabel) + ProtocolV2Framing::lengthPrefix(commitmentDocument(_json, tuple));
    return ActionIntentCommitment(_crypto.hmacSha256(message, actionKey.view()), key.epoch());
}

QByteArray DefaultActionIntentCrypto::signatureInput(const ProtocolV2CanonicalJson& json, const PreparedActionIntent& p)
{
    // Absent purpose and argument digest are written as null instead of being left out, so the
    // document has the same members every time. The intent digest is not among them, being the
    // hash of this very input.
    const JsonObject document{
        {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(p.authorizationRevision))},
        {QStringLiteral("clinic_id"), p.clinicId},
        {QStringLiteral("commitment"), b64(p.commitment)},
        {QStringLiteral("device_id"), p.deviceId},
        {QStringLiteral("intent_id"), p.intentId},
        {QStringLiteral("issued_at_utc_ms"), JsonValue(static_cast<long long>(p.issuedAt.millis()))},
        {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(p.keyEpoch))},
        {QStringLiteral("registry_action_purpose"),
         p.purpose ? JsonValue(registryActionPurposeWireText(*p.purpose)) : JsonValue(nullptr)},
        {QStringLiteral("seal_deadline_utc_ms"), JsonValue(static_cast<long long>(p.sealDeadline.millis()))},
        {QStringLiteral("server_argument_digest"),
         p.serverArgumentDigest ? JsonValue(b64(*p.serverArgumentDigest)) : JsonValue(nullptr)},
        {QStringLiteral("server_nonce"), b64(p.serverNonce)}};
    return QByteArray(kSignatureLabel) + ProtocolV2Framing::lengthPrefix(json.encode(JsonValue(document)));
}

ActionIntentEvidence DefaultActionIntentCrypto::signPrepared(const ActionIntentCommitment& commitment,
                                                             const PreparedActionIntent& prepared, const QString& reason,
                                                             std::chrono::microseconds timeout) const
{
    // Checks and signatures all work on these copies, so the values that were checked are the ones
    // that get signed.
    const PreparedActionIntent p = prepared.snapshot();
    const ActionIntentCommitment c(commitment.value(), commitment.epoch());

    if (!isCanonicalUuid(p.intentId) || !isCanonicalUuid(p.clinicId) || !isCanonicalUuid(p.deviceId))
        throw FormatError(QStringLiteral("expected canonical UUID"));
    if (p.authorizationRevision < 1 || p.authorizationRevision > kMaximumInteger || p.keyEpoch < 1
        || p.keyEpoch > kMaximumInteger)
        throw FormatError(QStringLiteral("integer outside protocol range"));
    // Purpose and server argument digest must come together or not at all.
    if (!wholeMillis(p.issuedAt) || !wholeMillis(p.sealDeadline) || p.commitment.size() != 32
        || p.serverNonce.size() != 32 || p.intentDigest.size() != 32
        || p.purpose.has_value() != p.serverArgumentDigest.has_value()
        || (p.serverArgumentDigest && p.serverArgumentDigest->size() != 32))
        throw ActionIntentRejected(QStringLiteral("prepared_shape"));
    // Issued at 1,000 ms, a deadline of 61,000 ms gives a window of 60,000 and passes; 61,001 is
    // refused, and so is a deadline before the issue time.
    const std::int64_t window = p.sealDeadline.millis() - p.issuedAt.millis();
    if (window < 0 || window > kMaximumSealWindowMillis || p.sealDeadline.micros() - p.issuedAt.micros() > kMaximumSealWindowMillis * 1000)
        throw ActionIntentRejected(QStringLiteral("prepared_deadline"));
    if (p.keyEpoch != c.epoch() || !constantTimeBytesEqual(p.commitment, c.value()))
        throw ActionIntentRejected(QStringLiteral("commitment_mismatch"));
    // The empty test must stay first, because front() and back() need at least one character. The
    // length counts UTF-16 units, so a character outside the basic plane takes two of the 160.
    if (reason.isEmpty() || reason.front().isSpace() || reason.back().isSpace() || reason.size() > kMaximumReasonLength)
        throw ActionIntentRejected(QStringLiteral("reason"));

    const QByteArray input = signatureInput(_json, p);
    const QByteArray digest = _crypto.sha256(input);
    // A match shows that the registry hashed the same members as will be signed here; one
    // differing field changes the digest and stops the signing.
    if (!constantTimeBytesEqual(digest, p.intentDigest))
        throw ActionIntentRejected(QStringLiteral("server_intent_digest_mismatch"));

    // The comparison is strict: a clock reading equal to the deadline already counts as expired.
    const auto checkDeadline = [&] {
        if (!(_clock.now() < p.sealDeadline))
            throw ActionIntentRejected(QStringLiteral("expired"));
    };
    checkDeadline();

    const DevicePublicKeyBundle bundle = _gateway->ensureKeyBundle();
    const QString keyId = bundle.signingKeyId();
    if (!ActionIntentEvidence::isKeyId(keyId))
        throw ActionIntentRejected(QStringLiteral("device_key_id"));
    checkDeadline();

    // This constructor copies the bytes, whereas passing input itself would share its buffer. The
    // second signature below gets its own copy of the same bytes.
    const QByteArray signature = _gateway->signDeviceMessage(QByteArray(input.constData(), input.size()));
    if (signature.size() != 64)
        throw ActionIntentRejected(QStringLiteral("device_signature"));
    checkDeadline();

    const UserPresenceSignature presence =
        _gateway->signWithUserPresence(QByteArray(input.constData(), input.size()), reason, timeout).snapshot();
    // The timeout runs from the call but the deadline from the issue time. If signing starts 10 s
    // after issue with the default 60 s timeout, an answer at 65 s is still within the timeout yet
    // is rejected here, and both signatures are dropped.
    checkDeadline();

    return ActionIntentEvidence(keyId, digest, signature, presence);
}
