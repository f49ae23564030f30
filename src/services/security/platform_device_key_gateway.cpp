/*
 * Turns requests for device keys into method-channel calls and accepts a reply only after checking
 * its shape, encoding and content. Each operation goes through call(), which turns an error reply
 * into an exception according to the mapping the operation picks. Successful results then pass
 * through the strict map and field readers, which throw DeviceCryptoProtocolException on a
 * mismatch. Both signing operations first obtain the key bundle and verify the returned signature
 * against a key from it. That bundle is cached under a mutex once it has passed its checks.
 */
#include "services/security/platform_device_key_gateway.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "services/registry/registered_presence_key.h"
#include "services/security/device_channel_missing.h"
#include "services/security/device_crypto_protocol_exception.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_method_channel.h"
#include "services/security/device_platform_error.h"
#include "services/security/device_signature_verifier.h"
#include "services/security/device_user_presence_refused.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"

#include <initializer_list>

namespace {

// 2^53 - 1, the top of the range in which a double holds every integer exactly. It is the highest
// key_generation accepted.
constexpr qint64 kMaximumSafeInteger = 9'007'199'254'740'991LL;
// Upper limit for one byte value in a reply; exactly 4096 bytes still pass.
constexpr qsizetype kMaximumChannelBytes = 4096;

[[noreturn]] void protocolBroken()
{
    throw DeviceCryptoProtocolException();
}

MethodValue textKey(const char* key)
{
    return MethodValue::textUtf8(QByteArray(key));
}

MethodValue argumentMap(std::initializer_list<std::pair<const char*, MethodValue>> entries)
{
    MethodValue::Map map;
    for (const auto& [key, value] : entries)
        map.append({textKey(key), value});
    return MethodValue::map(std::move(map));
}

// Passes only a map with exactly the expected text keys, each once.
void requireStrictMap(const MethodValue& value, std::initializer_list<const char*> keys)
{
    // Equal counts together with one match per expected key leave no room for a stranger. With a
    // and b expected, the entries a, a fail because a is seen twice, and a, b, c fail on the
    // count.
    if (value.kind() != MethodValue::Kind::map || value.mapEntries().size() != qsizetype(keys.size()))
        protocolBroken();
    for (const char* key : keys) {
        int seen = 0;
        for (const auto& [k, v] : value.mapEntries()) {
            if (!k.isText())
                protocolBroken();
            if (k.utf8() == key)
                ++seen;
        }
        if (seen != 1)
            protocolBroken();
    }
}

// Expects a map that requireStrictMap has passed, since it reads every key as text without
// checking its kind. The result refers into the map's entries, so the map must stay alive while it
// is used.
const MethodValue& member(const MethodValue& map, const char* key)
{
    for (const auto& [k, v] : map.mapEntries()) {
        if (k.utf8() == key)
            return v;
    }
    protocolBroken();
}

// An empty value is refused here, so callers need no check of their own for a missing key,
// signature or secret.
QByteArray byteField(const MethodValue& value)
{
    if (value.kind() != MethodValue::Kind::bytes)
        protocolBroken();
    const QByteArray& b = value.byteArray();
    if (b.isEmpty() || b.size() > kMaximumChannelBytes)
        protocolBroken();
    // Building from pointer and length copies the bytes; a plain QByteArray copy would share
    // storage with the channel's value.
    return QByteArray(b.constData(), b.size());
}

QString keyIdField(const MethodValue& value)
{
    if (!value.isText())
        protocolBroken();
    const QString text = value.toText();
    // The last test encodes the decoded text again and compares it with the bytes received, so an
    // identifier that decoding altered is refused.
    if (text.size() != 64 || !ByteCodecs::isLowerHex(text) || text.toUtf8() != value.utf8())
        protocolBroken();
    return text;
}

UserPresenceAlgorithm algorithmField(const MethodValue& value)
{
    if (!value.isText())
        protocolBroken();
    const std::optional<UserPresenceAlgorithm> a = userPresenceAlgorithmFromWireName(JsonValue(value.toText()));
    // Mapping the name to the enum and back must reproduce the received bytes, so only the exact
    // wire spelling passes.
    if (!a || userPresenceAlgorithmWireName(*a).toUtf8() != value.utf8())
        protocolBroken();
    return *a;
}

// The text form of an error's details: a text as it is, anything else as a short
// rendering of its value.
QString detailsText(const MethodValue& details)
{
    switch (details.kind()) {
    case MethodValue::Kind::text:
        return details.toText();
    case MethodValue::Kind::boolean:
        return details.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case MethodValue::Kind::int32:
    case MethodValue::Kind::int64:
        return QString::number(details.toInteger());
    case MethodValue::Kind::real:
        return QString::number(details.toReal());
    // Other kinds, such as bytes and maps, get a fixed placeholder, which keeps their content out
    // of the exception text.
    default:
        return QStringLiteral("[details]");
    }
}

// The key parses as the kind named, else the contract is broken.
void requireSpki(QByteArrayView spki, bool rsa = false)
{
    // The parsed key is dropped, as only success matters. A HalvyraError from the parser becomes
    // the protocol exception, while other exceptions pass through unchanged.
    try {
        if (rsa)
            (void)ProtocolV2Spki::parseRsa2048(spki);
        else
            (void)ProtocolV2Spki::parseP256(spki);
    } catch (const HalvyraError&) {
        protocolBroken();
    }
}

// Writes outcome only when the code is one of the four known refusals; otherwise it returns false
// and leaves outcome untouched.
bool isPresenceErrorCode(const QString& code, DeviceUserPresenceOutcome& outcome)
{
    if (code == u"user_presence_cancelled")
        outcome = DeviceUserPresenceOutcome::cancelled;
    else if (code == u"user_presence_timeout")
        outcome = DeviceUserPresenceOutcome::timedOut;
    else if (code == u"user_presence_locked_out")
        outcome = DeviceUserPresenceOutcome::lockedOut;
    else if (code == u"user_presence_failed")
        outcome = DeviceUserPresenceOutcome::failed;
    else
        return false;
    return true;
}

}  // namespace

// The crypto and verifier objects are held by reference and must outlive the gateway; the channel
// is shared.
PlatformDeviceKeyGateway::PlatformDeviceKeyGateway(const ProtocolV2Crypto& crypto,
                                                   std::shared_ptr<DeviceKeyMethodChannel> channel,
                                                   const DeviceSignatureVerifier& verifier)
    : _crypto(crypto), _channel(std::move(channel)), _verifier(verifier)
{
}

// With raw, the caller gets DeviceChannelMissing or DevicePlatformError with the platform's code
// and message. With unavailable, each failure becomes DeviceCryptoUnavailable. With presence, the
// known refusal codes become DeviceUserPresenceRefused and the rest are treated as unavailable.
MethodValue PlatformDeviceKeyGateway::call(const char* method, const MethodValue& arguments, Mapping mapping)
{
    const MethodReply reply = _channel->invoke(QString::fromLatin1(method), arguments);
    if (reply.isSuccess())
        return reply.value;
    if (reply.isNotImplemented()) {
        if (mapping == Mapping::raw)
            throw DeviceChannelMissing();
        throw DeviceCryptoUnavailable(QStringLiteral("The device security plugin is missing from this build."));
    }
    // Details that are present but null count as absent, so the choice of text below moves on to
    // the message.
    const bool hasDetails = reply.errorDetails && !reply.errorDetails->isNull();
    if (mapping == Mapping::raw)
        throw DevicePlatformError(reply.errorCode, reply.errorMessage,
                                  hasDetails ? reply.errorDetails : std::nullopt);
    // The starting value is never reported, because outcome is read only after isPresenceErrorCode
    // has set it.
    DeviceUserPresenceOutcome outcome = DeviceUserPresenceOutcome::failed;
    if (mapping == Mapping::presence && isPresenceErrorCode(reply.errorCode, outcome))
        throw DeviceUserPresenceRefused(outcome);
    // The most specific text wins: details, then message, then code. Integer details of 7 with the
    // message "busy" give "7".
    if (hasDetails)
        throw DeviceCryptoUnavailable(detailsText(*reply.errorDetails));
    if (reply.errorMessage)
        throw DeviceCryptoUnavailable(*reply.errorMessage);
    throw DeviceCryptoUnavailable(reply.errorCode);
}

DeviceCryptoCapabilities PlatformDeviceKeyGateway::capabilities()
{
    const MethodValue result = call("capabilities", MethodValue(), Mapping::raw);
    requireStrictMap(result, {"supported", "hardware_backed", "user_presence_algorithm", "failure_reason"});
    const MethodValue& supported = member(result, "supported");
    const MethodValue& hardware = member(result, "hardware_backed");
    const MethodValue& reason = member(result, "failure_reason");
    if (supported.kind() != MethodValue::Kind::boolean || hardware.kind() != MethodValue::Kind::boolean)
        protocolBroken();
    DeviceCryptoCapabilities caps;
    caps.supported = supported.toBool();
    caps.hardwareBacked = hardware.toBool();
    caps.userPresenceAlgorithm = algorithmField(member(result, "user_presence_algorithm"));
    if (!reason.isNull()) {
        if (!reason.isText())
            protocolBroken();
        const QString text = reason.toText();
        // A reason that is given must say something: null means no reason, while an empty text is
        // a broken reply.
        if (text.isEmpty() || text.size() > 256)
            protocolBroken();
        caps.failureReason = text;
    }
    // Anything less than supported and hardware-backed needs an explanation. For example,
    // supported true with hardware_backed false and a null reason is refused.
    if (!caps.failureReason && (!caps.supported || !caps.hardwareBacked))
        protocolBroken();
    return caps;
}

DevicePublicKeyBundle PlatformDeviceKeyGateway::ensureKeyBundle()
{
    {
        // The lock covers only the cache lookup and is released before the channel call, so a slow
        // reply does not keep other threads waiting on the mutex.
        std::lock_guard lock(_mutex);
        if (_bundle)
            return _bundle->snapshot();
    }
    const MethodValue result = call("ensureKeyBundle", MethodValue(), Mapping::unavailable);
    requireStrictMap(result, {"signing_spki_der", "key_agreement_spki_der", "user_presence_spki_der", "signing_key_id",
                              "key_agreement_key_id", "user_presence_key_id", "user_presence_algorithm",
                              "key_generation"});
    const QByteArray signing = byteField(member(result, "signing_spki_der"));
    const QByteArray agreement = byteField(member(result, "key_agreement_spki_der"));
    const QByteArray presence = byteField(member(result, "user_presence_spki_der"));
    const QString signingId = keyIdField(member(result, "signing_key_id"));
    const QString agreementId = keyIdField(member(result, "key_agreement_key_id"));
    const QString presenceId = keyIdField(member(result, "user_presence_key_id"));
    const UserPresenceAlgorithm algorithm = algorithmField(member(result, "user_presence_algorithm"));
    const MethodValue& generation = member(result, "key_generation");
    // Generations count from 1, so zero and negative numbers are refused along with those above
    // the limit.
    if (!generation.isInteger() || generation.toInteger() < 1 || generation.toInteger() > kMaximumSafeInteger)
        protocolBroken();
    // Signing and agreement keys must be P-256; the presence key is parsed as RSA-2048 when the
    // algorithm is rs256, otherwise as P-256.
    requireSpki(signing);
    requireSpki(agreement);
    requireSpki(presence, algorithm == UserPresenceAlgorithm::rs256);
    // Recomputing each identifier from the key bytes ties it to that key. signWithUserPresence
    // later relies on this when it compares the key_id of a reply with the bundle.
    if (signingId != keyIdForSpki(signing, _crypto) || agreementId != keyIdForSpki(agreement, _crypto) ||
        presenceId != keyIdForSpki(presence, _crypto))
        protocolBroken();
    // The three roles need three different keys; a reply that uses one key for two of them is
    // refused.
    if (constantTimeBytesEqual(signing, agreement) || constantTimeBytesEqual(signing, presence) ||
        constantTimeBytesEqual(agreement, presence))
        protocolBroken();
    DevicePublicKeyBundle bundle(signing, agreement, presence, signingId, agreementId, presenceId, algorithm,
                                 generation.toInteger());
    // Reached only after every check has passed, so a failed attempt stores nothing and a later
    // call can ask the channel again.
    std::lock_guard lock(_mutex);
    _bundle = bundle;
    return bundle.snapshot();
}

QByteArray PlatformDeviceKeyGateway::signDeviceMessage(QByteArrayView framedMessage)
{
    // This private copy is both sent and verified, so the signature is checked over the same bytes
    // even if the caller's buffer changes meanwhile.
    const QByteArray message = framedMessage.toByteArray();
    const DevicePublicKeyBundle bundle = ensureKeyBundle();
    const MethodValue result =
        call("signDeviceMessage", argumentMap({{"framed_message", MethodValue::bytes(message)}}), Mapping::unavailable);
    const QByteArray signature = byteField(result);
    if (!_verifier.verifyDeviceMessage(message, signature, bundle.signingSpki()))
        protocolBroken();
    return signature;
}

UserPresenceSignature PlatformDeviceKeyGateway::signWithUserPresence(QByteArrayView signatureInput,
                                                                     const QString& reason,
                                                                     std::chrono::microseconds timeout)
{
    // Checked before any channel call. The reason needs 1 to 256 UTF-16 units with nothing for
    // trim to remove, and the timeout must be above zero and at most 120 seconds, inclusive.
    if (reason.isEmpty() || reason.size() > 256 || TextUtils::trim(reason) != reason ||
        timeout <= std::chrono::microseconds::zero() || timeout > std::chrono::seconds(120))
        throw ArgumentError(QStringLiteral("request"), QStringLiteral("Invalid user-presence request."));
    const QByteArray input = signatureInput.toByteArray();
    const DevicePublicKeyBundle bundle = ensureKeyBundle();
    const qint64 milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const MethodValue result = call("signWithUserPresence",
                                    argumentMap({{"signature_input", MethodValue::bytes(input)},
                                                 {"reason", MethodValue::text(reason)},
                                                 {"timeout_milliseconds", MethodValue::int64(milliseconds)}}),
                                    Mapping::presence);
    requireStrictMap(result, {"algorithm", "key_id", "signature"});
    const UserPresenceAlgorithm algorithm = algorithmField(member(result, "algorithm"));
    const QString keyId = keyIdField(member(result, "key_id"));
    const QByteArray signature = byteField(member(result, "signature"));
    // The reply must name the bundle's own presence key. The verification key below takes its SPKI
    // from the bundle, so the reply cannot choose the key it is checked against.
    if (algorithm != bundle.userPresenceAlgorithm() || keyId != bundle.userPresenceKeyId())
        protocolBroken();
    const RegisteredPresenceKey key(algorithm, keyId, bundle.userPresenceSpki());
    if (!_verifier.verifyUserPresence(key, signature, input))
        protocolBroken();
    return UserPresenceSignature(algorithm, keyId, signature);
}

EphemeralAgreement PlatformDeviceKeyGateway::deriveEphemeralSharedSecret(QByteArrayView recipientSpki)
{
    const QByteArray recipient = recipientSpki.toByteArray();
    // The recipient's key is parsed before it is sent, so a malformed one ends in the protocol
    // exception without a channel call.
    requireSpki(recipient);
    const MethodValue result = call("deriveEphemeralSharedSecret",
                                    argumentMap({{"recipient_spki_der", MethodValue::bytes(recipient)}}), Mapping::raw);
    requireStrictMap(result, {"ephemeral_spki_der", "shared_secret"});
    const QByteArray ephemeral = byteField(member(result, "ephemeral_spki_der"));
    QByteArray secret = byteField(member(result, "shared_secret"));
    // The secret enters its SecureBuffer before the remaining checks, so if one of them throws,
    // the buffer's destructor runs during unwinding.
    SecureBuffer sharedSecret = SecureBuffer::takeFrom(secret);
    requireSpki(ephemeral);
    // A P-256 shared secret is one 32-byte X coordinate, so no other length can be right.
    if (sharedSecret.size() != 32)
        protocolBroken();
    return EphemeralAgreement{ephemeral, std::move(sharedSecret)};
}

SecureBuffer PlatformDeviceKeyGateway::deriveStaticSharedSecret(QByteArrayView peerSpki)
{
    const QByteArray peer = peerSpki.toByteArray();
    requireSpki(peer);
    const MethodValue result =
        call("deriveStaticSharedSecret", argumentMap({{"peer_spki_der", MethodValue::bytes(peer)}}), Mapping::raw);
    // This reply is the bare secret rather than a map, so it goes straight to the byte reader.
    QByteArray secret = byteField(result);
    SecureBuffer sharedSecret = SecureBuffer::takeFrom(secret);
    if (sharedSecret.size() != 32)
        protocolBroken();
    return sharedSecret;
}
