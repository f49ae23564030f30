/*
 * Builds the byte strings that device enrollment hashes or signs, and turns registry replies into
 * checked structs. The hashed and signed inputs share one frame, a length-prefixed domain followed
 * by a length-prefixed body, which is canonical JSON except for the bootstrap code. The bundle
 * digest is the link between them: the proof input, the proof digest and the bootstrap input each
 * take it as a parameter. Decoders throw at the first bad member, so a caller gets a complete
 * struct or none. A change to a member name or a format here changes the bytes, and both sides
 * must agree on them.
 */
#include "services/registry/device_enrollment_codec.h"

#include "runtime/text_utils.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_utc_time.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

// Turns a wrong type and a decoding exception into the same empty result, so each decoder can
// raise its own error.
std::optional<QByteArray> fromB64(const JsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    try {
        return ProtocolV2Framing::requireBase64UrlNoPadding(value.toString());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Instant> time(const JsonValue& value)
{
    return value.isString() ? RegistryUtcTime::parse(value.toString()) : std::nullopt;
}

bool isUuid(const JsonValue& value)
{
    return value.isString() && IdentifierValidators::isCanonicalRegistryUuid(value.toString());
}

}  // namespace

// Only a reference is kept, so the crypto object must outlive the codec.
DeviceEnrollmentCodec::DeviceEnrollmentCodec(const ProtocolV2Crypto& crypto) : _crypto(crypto) {}

bool DeviceEnrollmentCodec::isDeviceName(const QString& text)
{
    // The limit counts UTF-16 units, so a character outside the basic plane takes two and 64 of
    // them fill a name. Outer white space is refused, not trimmed, and a lone surrogate fails
    // because it has no valid UTF-8 form.
    if (text.isEmpty() || text.size() > 128 || TextUtils::trim(text) != text || !text.isValidUtf16())
        return false;
    for (const QChar c : text) {
        // Control characters are refused inside the name as well, so a tab or line break between
        // two words fails.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

bool DeviceEnrollmentCodec::isJoinCode(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{6,64}$"));
    return pattern.match(text).hasMatch();
}

// Thirty-two bytes are 256 bits; at 6 bits a character, 42 carry only 252, so 43 are needed. The
// decoder has the last word, and its exception becomes a plain false.
bool DeviceEnrollmentCodec::isCode32(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    if (!pattern.match(text).hasMatch())
        return false;
    try {
        return ProtocolV2Framing::requireBase64UrlNoPadding(text).size() == 32;
    } catch (...) {
        return false;
    }
}

// Also the exact body of bundleDigest: adding, renaming or dropping a member changes that digest.
// It holds key ids, public keys, the algorithm name and the generation, which goes in as a number,
// not as text.
JsonObject DeviceEnrollmentCodec::bundleMembers(const DevicePublicKeyBundle& bundle)
{
    return JsonObject{
        {QStringLiteral("signing_key_id"), bundle.signingKeyId()},
        {QStringLiteral("signing_spki"), b64(bundle.signingSpki())},
        {QStringLiteral("agreement_key_id"), bundle.agreementKeyId()},
        {QStringLiteral("agreement_spki"), b64(bundle.agreementSpki())},
        {QStringLiteral("user_presence_key_id"), bundle.userPresenceKeyId()},
        {QStringLiteral("user_presence_spki"), b64(bundle.userPresenceSpki())},
        {QStringLiteral("user_presence_algorithm"), userPresenceAlgorithmWireName(bundle.userPresenceAlgorithm())},
        {QStringLiteral("key_generation"), JsonValue(static_cast<long long>(bundle.keyGeneration()))},
    };
}

const QStringList& DeviceEnrollmentCodec::requestMembers()
{
    // The eight names written by bundleMembers appear here beside six of the request's own, so a
    // rename there has to be made here too.
    static const QStringList members{
        QStringLiteral("idempotency_key"),   QStringLiteral("license_code"),        QStringLiteral("device_name"),
        QStringLiteral("platform"),          QStringLiteral("device_proof"),        QStringLiteral("signing_key_id"),
        QStringLiteral("signing_spki"),      QStringLiteral("agreement_key_id"),    QStringLiteral("agreement_spki"),
        QStringLiteral("user_presence_key_id"), QStringLiteral("user_presence_spki"),
        QStringLiteral("user_presence_algorithm"), QStringLiteral("key_generation"), QStringLiteral("request_digest")};
    return members;
}

const QStringList& DeviceEnrollmentCodec::resultMembers()
{
    // decodeResult looks these up by name and does not count the members, unlike decodeChallenge
    // and decodeReceipt, which refuse a reply with extra ones.
    static const QStringList members{QStringLiteral("clinic_id"),       QStringLiteral("device_id"),
                                     QStringLiteral("status"),          QStringLiteral("is_admin"),
                                     QStringLiteral("recovery_key_id"), QStringLiteral("recovery_public_key")};
    return members;
}

const QStringList& DeviceEnrollmentCodec::challengeMembers()
{
    static const QStringList members{QStringLiteral("challenge_id"), QStringLiteral("clinic_id"),
                                     QStringLiteral("device_id"),    QStringLiteral("nonce"),
                                     QStringLiteral("issued_at"),    QStringLiteral("expires_at")};
    return members;
}

const QStringList& DeviceEnrollmentCodec::receiptMembers()
{
    static const QStringList members{QStringLiteral("challenge_id"), QStringLiteral("clinic_id"),
                                     QStringLiteral("device_id"), QStringLiteral("proof_digest"),
                                     QStringLiteral("status")};
    return members;
}

// The prefixes fix where the domain ends: without them "ab" + "c" and "a" + "bc" would hash alike.
// The domain must end in a NUL, since QByteArray measures it that way.
QByteArray DeviceEnrollmentCodec::digest(const char* domain, const JsonObject& document) const
{
    const QByteArray body = ProtocolV2CanonicalJson::instance().encode(JsonValue(document));
    return _crypto.sha256(ProtocolV2Framing::lengthPrefix(QByteArray(domain)) + ProtocolV2Framing::lengthPrefix(body));
}

QByteArray DeviceEnrollmentCodec::bundleDigest(const DevicePublicKeyBundle& bundle) const
{
    return digest(kBundleDomain, bundleMembers(bundle));
}

QByteArray DeviceEnrollmentCodec::requestDigest(const JsonObject& request) const
{
    // A document cannot contain its own hash, so that member is left out. The removal works on a
    // copy and the caller's request stays whole; the other members present, the device proof among
    // them, are covered.
    JsonObject covered = request;
    covered.remove(QStringLiteral("request_digest"));
    return digest(kRequestDomain, covered);
}

// Returns the framed bytes themselves, not a hash. The challenge's issued_at is not part of them.
// The expiry is written anew from the parsed instant, so the result depends on
// RegistryUtcTime::format and not on the text the registry sent.
QByteArray DeviceEnrollmentCodec::proofInput(const Challenge& challenge, QByteArrayView bundleDigest) const
{
    const JsonObject document{{QStringLiteral("bundle_digest"), b64(bundleDigest)},
                              {QStringLiteral("challenge_id"), challenge.challengeId},
                              {QStringLiteral("clinic_id"), challenge.clinicId},
                              {QStringLiteral("device_id"), challenge.deviceId},
                              {QStringLiteral("expires_at"), RegistryUtcTime::format(challenge.expiresAt)},
                              {QStringLiteral("nonce"), b64(challenge.nonce)}};
    return ProtocolV2Framing::lengthPrefix(QByteArray(kProofDomain))
           + ProtocolV2Framing::lengthPrefix(ProtocolV2CanonicalJson::instance().encode(JsonValue(document)));
}

// Covers both signatures together with the challenge id and the bundle digest, so replacing one of
// them gives another value.
QByteArray DeviceEnrollmentCodec::proofDigest(const QString& challengeId, QByteArrayView bundleDigest,
                                              QByteArrayView deviceSignature, QByteArrayView userPresenceSignature) const
{
    return digest(kProofDigestDomain, JsonObject{{QStringLiteral("bundle_digest"), b64(bundleDigest)},
                                                 {QStringLiteral("challenge_id"), challengeId},
                                                 {QStringLiteral("device_signature"), b64(deviceSignature)},
                                                 {QStringLiteral("user_presence_signature"), b64(userPresenceSignature)}});
}

QByteArray DeviceEnrollmentCodec::bootstrapCodeDigest(const QString& code) const
{
    // The body is the bare code, not JSON. Characters outside Latin-1 do not survive toLatin1, so
    // the code should be checked first; the alphabet isCode32 accepts is plain ASCII.
    return _crypto.sha256(ProtocolV2Framing::lengthPrefix(QByteArray(kBootstrapCodeDomain))
                          + ProtocolV2Framing::lengthPrefix(code.toLatin1()));
}

// Carries the digest of the bootstrap code, as bootstrapCodeDigest computes it, so the code itself
// does not appear in these bytes. Like proofInput, it returns the framed input unhashed.
QByteArray DeviceEnrollmentCodec::bootstrapInput(const QString& clinicId, const QString& deviceId,
                                                 QByteArrayView codeDigest, QByteArrayView bundleDigest) const
{
    const JsonObject document{{QStringLiteral("bootstrap_code_digest"), b64(codeDigest)},
                              {QStringLiteral("bundle_digest"), b64(bundleDigest)},
                              {QStringLiteral("clinic_id"), clinicId},
                              {QStringLiteral("device_id"), deviceId}};
    return ProtocolV2Framing::lengthPrefix(QByteArray(kBootstrapDomain))
           + ProtocolV2Framing::lengthPrefix(ProtocolV2CanonicalJson::instance().encode(JsonValue(document)));
}

RegistryEnrollmentResult DeviceEnrollmentCodec::decodeResult(const JsonObject& result) const
{
    // Names the bad member in the error, such as "enrollment.status". It always throws, and the
    // code below relies on that when it dereferences spki without another check.
    const auto fail = [](const char* member) {
        throw RegistrySessionInvalid(QStringLiteral("enrollment.") + QLatin1String(member));
    };
    RegistryEnrollmentResult decoded;
    if (!isUuid(result.value(QStringLiteral("clinic_id"))))
        fail("clinic_id");
    decoded.clinicId = result.value(QStringLiteral("clinic_id")).toString();
    if (!isUuid(result.value(QStringLiteral("device_id"))))
        fail("device_id");
    decoded.deviceId = result.value(QStringLiteral("device_id")).toString();
    const JsonValue& status = result.value(QStringLiteral("status"));
    if (!status.isString() || !RegistryEnrollmentResult::statuses().contains(status.toString()))
        fail("status");
    decoded.status = status.toString();
    const JsonValue& admin = result.value(QStringLiteral("is_admin"));
    if (!admin.isBool())
        fail("is_admin");
    decoded.isAdmin = admin.toBool();
    const std::optional<QByteArray> spki = fromB64(result.value(QStringLiteral("recovery_public_key")));
    if (!spki)
        fail("recovery_public_key");
    // The parsed key is thrown away; the call only establishes that the bytes are a P-256 public
    // key. This comes before the id check, which derives its value from the same bytes.
    try {
        (void)ProtocolV2Spki::parseP256(*spki);
    } catch (...) {
        fail("recovery_public_key");
    }
    const JsonValue& keyId = result.value(QStringLiteral("recovery_key_id"));
    // The id is recomputed from the key and not taken on the reply's word, so an id that belongs
    // to another key is refused.
    if (!keyId.isString() || keyId.toString() != keyIdForSpki(*spki, _crypto))
        fail("recovery_key_id");
    decoded.recoveryKeyId = keyId.toString();
    decoded.recoveryPublicKey = *spki;
    return decoded;
}

// Writes the member names and encodings decodeResult reads, but checks nothing: a result filled in
// by hand with an unknown status is written as it stands and refused only when read back.
JsonObject DeviceEnrollmentCodec::encodeResult(const RegistryEnrollmentResult& result)
{
    return JsonObject{{QStringLiteral("clinic_id"), result.clinicId},
                      {QStringLiteral("device_id"), result.deviceId},
                      {QStringLiteral("status"), result.status},
                      {QStringLiteral("is_admin"), result.isAdmin},
                      {QStringLiteral("recovery_key_id"), result.recoveryKeyId},
                      {QStringLiteral("recovery_public_key"), b64(result.recoveryPublicKey)}};
}

DeviceEnrollmentCodec::Challenge DeviceEnrollmentCodec::decodeChallenge(const JsonObject& result)
{
    const auto fail = [] { throw RegistryDeviceEnrollmentInvalid(QStringLiteral("challenge")); };
    // The count and the loop work together: six members, with all six expected names found, leave
    // no room for an unknown one.
    if (result.keys().size() != challengeMembers().size())
        fail();
    for (const QString& member : challengeMembers()) {
        if (!result.contains(member))
            fail();
    }
    Challenge challenge;
    if (!isUuid(result.value(QStringLiteral("challenge_id"))) || !isUuid(result.value(QStringLiteral("clinic_id")))
        || !isUuid(result.value(QStringLiteral("device_id"))))
        fail();
    challenge.challengeId = result.value(QStringLiteral("challenge_id")).toString();
    challenge.clinicId = result.value(QStringLiteral("clinic_id")).toString();
    challenge.deviceId = result.value(QStringLiteral("device_id")).toString();
    const std::optional<QByteArray> nonce = fromB64(result.value(QStringLiteral("nonce")));
    const std::optional<Instant> issued = time(result.value(QStringLiteral("issued_at")));
    const std::optional<Instant> expires = time(result.value(QStringLiteral("expires_at")));
    // The presence tests come first because the comparison dereferences both times. An expiry
    // equal to the issue time passes. Nothing here looks at the current time, so whether the
    // challenge has run out is for the caller to decide.
    if (!nonce || nonce->size() != kNonceBytes || !issued || !expires || *expires < *issued)
        fail();
    challenge.nonce = *nonce;
    challenge.issuedAt = *issued;
    challenge.expiresAt = *expires;
    return challenge;
}

// Writes all six members, issued_at included, because decodeChallenge refuses an object that lacks
// one. proofInput builds its own, different document.
JsonObject DeviceEnrollmentCodec::encodeChallenge(const Challenge& challenge)
{
    return JsonObject{{QStringLiteral("challenge_id"), challenge.challengeId},
                      {QStringLiteral("clinic_id"), challenge.clinicId},
                      {QStringLiteral("device_id"), challenge.deviceId},
                      {QStringLiteral("nonce"), b64(challenge.nonce)},
                      {QStringLiteral("issued_at"), RegistryUtcTime::format(challenge.issuedAt)},
                      {QStringLiteral("expires_at"), RegistryUtcTime::format(challenge.expiresAt)}};
}

DeviceEnrollmentCodec::Receipt DeviceEnrollmentCodec::decodeReceipt(const JsonObject& result)
{
    // One error for the whole receipt, without the member's name, unlike decodeResult.
    const auto fail = [] { throw RegistryDeviceEnrollmentInvalid(QStringLiteral("receipt")); };
    if (result.keys().size() != receiptMembers().size())
        fail();
    for (const QString& member : receiptMembers()) {
        if (!result.contains(member))
            fail();
    }
    if (!isUuid(result.value(QStringLiteral("challenge_id"))) || !isUuid(result.value(QStringLiteral("clinic_id")))
        || !isUuid(result.value(QStringLiteral("device_id"))))
        fail();
    const std::optional<QByteArray> digest = fromB64(result.value(QStringLiteral("proof_digest")));
    const JsonValue& status = result.value(QStringLiteral("status"));
    // The size is that of a SHA-256 digest, as proofDigest returns. Only the shape is tested here:
    // comparing the value, or the ids, with what was sent is left to the caller.
    if (!digest || digest->size() != 32 || !status.isString()
        || !RegistryEnrollmentResult::statuses().contains(status.toString()))
        fail();
    // Filled by position, so this order must follow the fields of Receipt. The three ids are all
    // strings, and the compiler would not notice two of them swapped.
    return Receipt{result.value(QStringLiteral("challenge_id")).toString(), result.value(QStringLiteral("clinic_id")).toString(),
                   result.value(QStringLiteral("device_id")).toString(), *digest, status.toString()};
}
