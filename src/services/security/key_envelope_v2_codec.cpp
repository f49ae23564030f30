/*
 * Turns key envelopes and their headers into canonical JSON and back, and builds the byte strings
 * used around them: the HKDF salt and info and the input of the coordinator's signature. Encoding
 * and decoding share the same context checks, so both directions accept the same identifiers and
 * epochs. An envelope carries its header as base64url of the finished bytes, so decodeEnvelope
 * parses two JSON layers: the envelope first, then the header inside it. The codec holds a
 * reference to the crypto object, which has to outlive it.
 */
#include "services/security/key_envelope_v2_codec.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "services/security/envelope_commitment_invalid.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"

#include <array>

namespace {

[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

const QString kOfflinePrefix = QStringLiteral("offline_recovery:");

// Accepts 64 lowercase hex digits. Uppercase is refused, so a key ID has a single spelling and can
// be compared as plain text.
bool isKeyId(QStringView text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

bool isUuid(QStringView text) { return SecureRandom::isCanonicalUuid(text); }

// The 17-character prefix plus a key ID, 81 characters in all. sliced runs only once startsWith
// has succeeded, so its position is in range for short input too.
bool isOfflineCoordinatorId(QStringView text)
{
    return text.startsWith(kOfflinePrefix) && isKeyId(text.sliced(kOfflinePrefix.size()));
}

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

QByteArray latin1(const char* label) { return QByteArray(label); }

// The member names of the header, in canonical order.
const std::array<const char*, 16> kHeaderMembers = {
    "aead", "clinic_id", "coordinator_id", "coordinator_signing_key_id", "epoch", "ephemeral_spki", "kdf",
    "key_agreement", "key_commitment", "kind", "nonce", "pending_id", "recipient_id", "recipient_key_id",
    "recipient_type", "version"};
const std::array<const char*, 5> kEnvelopeMembers = {"canonical_header", "ciphertext", "coordinator_signature", "tag",
                                                     "version"};

// The names in each table are distinct, so an equal count plus the presence of every name leaves
// no room for an unknown member. An envelope with "note" in place of "tag" still has five members
// but fails the lookup. A name listed twice in a table would break this reasoning.
template <std::size_t N>
bool hasExactly(const JsonObject& object, const std::array<const char*, N>& names)
{
    if (object.size() != qsizetype(N))
        return false;
    for (const char* name : names) {
        if (!object.contains(QString::fromLatin1(name)))
            return false;
    }
    return true;
}

// A missing member or one that is not a string counts as unequal, so callers report it with the
// same error as a wrong value.
bool textEquals(const JsonObject& o, const char* member, const char* expected)
{
    const JsonValue* v = o.find(QString::fromLatin1(member));
    return v && v->isString() && *v->stringPtr() == QLatin1String(expected);
}

// Checks the JSON type alone; the form of the text is left to validateHeader.
QString requireText(const JsonObject& o, const char* member)
{
    const JsonValue* v = o.find(QString::fromLatin1(member));
    if (!v || !v->isString())
        fail("expected key-envelope string");
    return *v->stringPtr();
}

// The limits apply to the decoded bytes, not to the text: a 32-byte value arrives as 43 base64url
// characters.
QByteArray requireBytes(const JsonObject& o, const char* member, qsizetype minimum, qsizetype maximum)
{
    const JsonValue* v = o.find(QString::fromLatin1(member));
    if (!v || !v->isString())
        fail("expected key-envelope base64url");
    QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(*v->stringPtr());
    if (bytes.size() < minimum || bytes.size() > maximum)
        fail("invalid key-envelope byte length");
    return bytes;
}

// Reads a number carried as a JSON string and accepts one spelling per value: "7" passes, while
// "07", "+7" and the empty string fail. "0" passes here and is refused as an epoch by
// validateContext.
qint64 requireDecimal(const JsonObject& o, const char* member)
{
    const JsonValue* v = o.find(QString::fromLatin1(member));
    if (!v || !v->isString() || v->stringPtr()->isEmpty())
        fail("invalid key-envelope decimal");
    const QString& text = *v->stringPtr();
    if (text.size() >= 2 && text.front() == u'0')
        fail("invalid key-envelope decimal");
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            fail("invalid key-envelope decimal");
    }
    // The length is limited before the conversion: 16 digits reach at most 9,999,999,999,999,999,
    // which fits a qint64, so toLongLong cannot overflow and the comparison below sees the true
    // value.
    if (text.size() > 16)
        fail("invalid key-envelope integer");
    const qint64 value = text.toLongLong();
    if (value > ProtocolV2CanonicalJson::kMaximumInteger)
        fail("invalid key-envelope integer");
    return value;
}

}  // namespace

QByteArray epochKeyCommitment(QByteArrayView key, const ProtocolV2Crypto& crypto)
{
    SecureBuffer input(QByteArrayView("Halvyra/v2/epoch-key-commitment"));
    if (key.size() != 32)
        throw EnvelopeCommitmentInvalid();
    // The label is constant and the key has exactly 32 bytes, so plain concatenation is
    // unambiguous without a length prefix.
    input.append(key);
    return crypto.sha256(input.view());
}

// Shared by encodeHeader, validateHeader, salt and info, so an epoch or identifier refused in one
// place is refused in all of them. Epochs start at 1.
void KeyEnvelopeV2Codec::validateContext(const KeyEnvelopeContext& context) const
{
    if (!isUuid(context.clinicId()) || !isUuid(context.pendingId()))
        fail("expected canonical UUID");
    // Only the form is tested here. That an offline ID names its own signing key is tested in
    // validateCoordinator.
    const bool coordinatorOk = isUuid(context.coordinatorId()) || isOfflineCoordinatorId(context.coordinatorId());
    if (context.epoch() < 1 || context.epoch() > ProtocolV2CanonicalJson::kMaximumInteger
        || !isKeyId(context.coordinatorSigningKeyId()) || context.keyCommitment().size() != 32 || !coordinatorOk)
        fail("invalid key-envelope context");
}

// The form of the recipient ID depends on the type: offline recovery uses a 64-digit hex ID, any
// other type a canonical UUID.
void KeyEnvelopeV2Codec::validateRecipient(const EpochRecipient& recipient) const
{
    if (!isKeyId(recipient.recipientKeyId()))
        fail("invalid recipient key ID");
    if (recipient.recipientType() == KeyEnvelopeRecipientType::offlineRecovery) {
        if (!isKeyId(recipient.recipientId()))
            fail("invalid offline recovery recipient ID");
    } else if (!isUuid(recipient.recipientId())) {
        fail("expected canonical UUID");
    }
    ProtocolV2Spki::parseP256(recipient.agreementSpki());
    // The key ID is recomputed from the SPKI, so an ID that belongs to another key cannot end up
    // in a header or in the HKDF info next to this one.
    if (keyIdForSpki(recipient.agreementSpki(), _crypto) != recipient.recipientKeyId())
        fail("recipient SPKI/key ID mismatch");
}

// Needs the coordinator's SPKI, which neither the header nor the context carries. The encode and
// decode methods therefore do not run this check; it is a separate call for whoever holds the key.
void KeyEnvelopeV2Codec::validateCoordinator(const EnvelopeCoordinatorKey& coordinator) const
{
    if (!isKeyId(coordinator.signingKeyId()))
        fail("invalid coordinator key ID");
    ProtocolV2Spki::parseP256(coordinator.signingSpki());
    if (keyIdForSpki(coordinator.signingSpki(), _crypto) != coordinator.signingKeyId())
        fail("coordinator SPKI/key ID mismatch");
    if (coordinator.isOfflineRecovery()) {
        // An offline coordinator is identified by its key: the ID has to be the prefix followed by
        // the same 64 digits as signingKeyId.
        if (coordinator.coordinatorId() != kOfflinePrefix + coordinator.signingKeyId())
            fail("invalid offline recovery coordinator");
    } else if (!isUuid(coordinator.coordinatorId())) {
        fail("expected canonical UUID");
    }
}

// Validates every input before building the JSON, so a bad value throws and no partial header is
// returned. The caller supplies the ephemeral key and the nonce; neither is generated here.
QByteArray KeyEnvelopeV2Codec::encodeHeader(const KeyEnvelopeContext& context, QByteArrayView ephemeralSpki,
                                            QByteArrayView nonce, const EpochRecipient& recipient) const
{
    validateContext(context);
    validateRecipient(recipient);
    if (nonce.size() != 12)
        fail("invalid key-envelope nonce");
    const QByteArray spki = ephemeralSpki.toByteArray();
    ProtocolV2Spki::parseP256(spki);
    // The epoch and version are written as strings, since requireDecimal and textEquals refuse
    // JSON numbers. The member set has to stay in step with kHeaderMembers, or decodeHeader
    // rejects what is written here.
    const JsonObject header{
        {QStringLiteral("aead"), "A256GCM"},
        {QStringLiteral("clinic_id"), context.clinicId()},
        {QStringLiteral("coordinator_id"), context.coordinatorId()},
        {QStringLiteral("coordinator_signing_key_id"), context.coordinatorSigningKeyId()},
        {QStringLiteral("epoch"), QString::number(context.epoch())},
        {QStringLiteral("ephemeral_spki"), b64(spki)},
        {QStringLiteral("kdf"), "HKDF-SHA-256"},
        {QStringLiteral("key_agreement"), "ECDH-P256"},
        {QStringLiteral("key_commitment"), b64(context.keyCommitment())},
        {QStringLiteral("kind"), "clinic_epoch_key"},
        {QStringLiteral("nonce"), b64(nonce)},
        {QStringLiteral("pending_id"), context.pendingId()},
        {QStringLiteral("recipient_id"), recipient.recipientId()},
        {QStringLiteral("recipient_key_id"), recipient.recipientKeyId()},
        {QStringLiteral("recipient_type"), keyEnvelopeRecipientTypeWireName(recipient.recipientType())},
        {QStringLiteral("version"), "2"},
    };
    return ProtocolV2CanonicalJson::instance().encode(header);
}

// Works from the outside in: size, canonical JSON, exact member set, fixed profile, then the
// single fields. The later steps rely on the earlier ones; o.value, for instance, is read after
// hasExactly has shown that the member exists.
KeyEnvelopeHeader KeyEnvelopeV2Codec::decodeHeader(QByteArrayView bytes) const
{
    // The size is tested before parsing, which bounds the work spent on oversized input.
    if (bytes.isEmpty() || bytes.size() > kMaximumHeaderBytes)
        fail("invalid canonical key-envelope header");
    const JsonValue value = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(bytes);
    if (!value.isObject())
        fail("invalid key-envelope header");
    const JsonObject& o = value.toObject();
    if (!hasExactly(o, kHeaderMembers))
        fail("unexpected key-envelope members");
    // The algorithms are constants of version 2, not choices. A header naming any other one is
    // refused instead of being interpreted.
    if (!textEquals(o, "version", "2") || !textEquals(o, "kind", "clinic_epoch_key")
        || !textEquals(o, "key_agreement", "ECDH-P256") || !textEquals(o, "kdf", "HKDF-SHA-256")
        || !textEquals(o, "aead", "A256GCM"))
        fail("unsupported key-envelope profile");
    const std::optional<KeyEnvelopeRecipientType> type =
        keyEnvelopeRecipientTypeFromWireName(o.value(QStringLiteral("recipient_type")));
    if (!type)
        fail("invalid key-envelope recipient type");

    KeyEnvelopeHeader header;
    header.recipientType = *type;
    header.clinicId = requireText(o, "clinic_id");
    header.pendingId = requireText(o, "pending_id");
    header.epoch = requireDecimal(o, "epoch");
    header.recipientId = requireText(o, "recipient_id");
    header.recipientKeyId = requireText(o, "recipient_key_id");
    header.coordinatorId = requireText(o, "coordinator_id");
    header.coordinatorSigningKeyId = requireText(o, "coordinator_signing_key_id");
    // An uncompressed P-256 key in SPKI form is always 91 bytes: 26 bytes of DER prefix and the
    // 65-byte point.
    header.ephemeralSpki = requireBytes(o, "ephemeral_spki", 91, 91);
    header.keyCommitment = requireBytes(o, "key_commitment", 32, 32);
    header.nonce = requireBytes(o, "nonce", 12, 12);
    validateHeader(header);
    return header;
}

// Also callable on a header that did not come from decodeHeader, so it repeats the length checks
// instead of assuming them.
void KeyEnvelopeV2Codec::validateHeader(const KeyEnvelopeHeader& header) const
{
    validateContext(KeyEnvelopeContext(header.clinicId, header.pendingId, header.epoch, header.coordinatorId,
                                       header.coordinatorSigningKeyId, header.keyCommitment));
    // The header holds the recipient's key ID but not its SPKI, so only the form can be tested;
    // validateRecipient compares the ID with the key itself.
    if (!isKeyId(header.recipientKeyId) || header.nonce.size() != 12 || header.keyCommitment.size() != 32)
        fail("invalid key-envelope header values");
    if (header.recipientType == KeyEnvelopeRecipientType::offlineRecovery) {
        if (!isKeyId(header.recipientId))
            fail("invalid recovery recipient ID");
    } else if (!isUuid(header.recipientId)) {
        fail("expected canonical UUID");
    }
    ProtocolV2Spki::parseP256(header.ephemeralSpki);
}

QByteArray KeyEnvelopeV2Codec::encodeEnvelope(const KeyEnvelopeV2& envelope) const
{
    // Called for its exceptions; the decoded header is dropped. It keeps an envelope whose header
    // decodeEnvelope would refuse from being written.
    decodeHeader(envelope.canonicalHeader());
    // Tests the form of the signature, not whether the coordinator made it. That takes the
    // coordinator's key and the bytes from signatureInput.
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(envelope.coordinatorSignature()))
        fail("invalid key-envelope signature");
    const JsonObject object{
        {QStringLiteral("canonical_header"), b64(envelope.canonicalHeader())},
        {QStringLiteral("ciphertext"), b64(envelope.ciphertext())},
        {QStringLiteral("coordinator_signature"), b64(envelope.coordinatorSignature())},
        {QStringLiteral("tag"), b64(envelope.tag())},
        {QStringLiteral("version"), "2"},
    };
    return ProtocolV2CanonicalJson::instance().encode(object);
}

KeyEnvelopeV2 KeyEnvelopeV2Codec::decodeEnvelope(QByteArrayView bytes) const
{
    // A header of the full 8,192 bytes takes 10,923 base64url characters, so it fits within the
    // 16,384-byte limit together with the other members.
    if (bytes.isEmpty() || bytes.size() > kMaximumEnvelopeBytes)
        fail("invalid canonical key envelope");
    const JsonValue value = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(bytes);
    if (!value.isObject())
        fail("invalid canonical key envelope");
    const JsonObject& o = value.toObject();
    if (!hasExactly(o, kEnvelopeMembers))
        fail("unexpected key-envelope members");
    if (!textEquals(o, "version", "2"))
        fail("unsupported key-envelope version");
    const QByteArray header = requireBytes(o, "canonical_header", 1, kMaximumHeaderBytes);
    const QByteArray ciphertext = requireBytes(o, "ciphertext", 32, 32);
    const QByteArray tag = requireBytes(o, "tag", 16, 16);
    const QByteArray signature = requireBytes(o, "coordinator_signature", 64, 64);
    // The limits passed to requireBytes match those of the constructor, so parts that got this far
    // do not make it throw.
    KeyEnvelopeV2 envelope(header, ciphertext, tag, signature);
    // The header is parsed only as a check. The envelope keeps the received bytes, because
    // signatureInput covers exactly those and not a new encoding.
    decodeHeader(envelope.canonicalHeader());
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(envelope.coordinatorSignature()))
        fail("invalid key-envelope signature");
    return envelope;
}

// Envelopes for the same clinic, pending ID and epoch share one salt whoever the recipient is;
// info is what separates the recipients.
QByteArray KeyEnvelopeV2Codec::salt(const KeyEnvelopeContext& context) const
{
    validateContext(context);
    QByteArray input = latin1("Halvyra/v2/key-envelope/salt");
    input += ProtocolV2Framing::uuid(context.clinicId());
    input += ProtocolV2Framing::uuid(context.pendingId());
    input += ProtocolV2Framing::uint64(context.epoch());
    return _crypto.sha256(input);
}

// Binds the derived key to the recipient, the coordinator, the epoch and the key commitment.
// Labels, order and framing are part of the format: a change here gives another key, and existing
// envelopes no longer open.
QByteArray KeyEnvelopeV2Codec::info(const KeyEnvelopeContext& context, const EpochRecipient& recipient) const
{
    validateContext(context);
    validateRecipient(recipient);
    QByteArray out = latin1("Halvyra/v2/key-envelope/info");
    // The texts vary in length, so each carries its length. Without it "ab" + "c" and "a" + "bc"
    // would give the same bytes.
    out += ProtocolV2Framing::lengthPrefix(keyEnvelopeRecipientTypeWireName(recipient.recipientType()).toUtf8());
    out += ProtocolV2Framing::lengthPrefix(recipient.recipientId().toUtf8());
    out += ProtocolV2Framing::lengthPrefix(recipient.recipientKeyId().toUtf8());
    out += ProtocolV2Framing::lengthPrefix(context.coordinatorId().toUtf8());
    out += ProtocolV2Framing::lengthPrefix(context.coordinatorSigningKeyId().toUtf8());
    out += ProtocolV2Framing::uint64(context.epoch());
    out += ProtocolV2Framing::lengthPrefix(context.keyCommitment());
    return out;
}

// The signature member is not read, so the result is the same before and after signing, whatever
// 64 bytes the envelope holds there. The label differs from those of salt and info, which keeps
// the three uses apart.
QByteArray KeyEnvelopeV2Codec::signatureInput(const KeyEnvelopeV2& envelope) const
{
    QByteArray out = latin1("Halvyra/v2/key-envelope/signature");
    out += ProtocolV2Framing::lengthPrefix(envelope.canonicalHeader());
    out += ProtocolV2Framing::lengthPrefix(envelope.ciphertext());
    out += ProtocolV2Framing::lengthPrefix(envelope.tag());
    return out;
}
