/*
 * Sends the registry's prepare and seal requests and turns the replies into typed intents. Each
 * call checks its input, reads the device credential, bounds the request, invokes the RPC, and
 * passes the reply through `decodeResult` and then the decoder for its kind. Decoding is strict:
 * the key sets must match exactly, and each field is checked for type, length or range. A sealed
 * reply contains all the fields of a prepared one, so `decodeSealed` builds on `decodePrepared`.
 * Local failures go through `invalid`, whose code names the failing field or step.
 */
#include "services/registry/default_registry_action_intent_rpc.h"

#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_action_intent_invalid.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_device_credential.h"
#include "services/registry/registry_rpc_error_codes.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {
// Equal to 2^53 - 1. It bounds the revision and the epoch, both in replies and in an intent about
// to be sealed.
constexpr std::int64_t kMaximumInteger = 9'007'199'254'740'991LL;
// 60 seconds in microseconds, the longest span allowed from issue to seal deadline.
constexpr std::int64_t kSealWindowMicros = 60'000'000;

[[noreturn]] void invalid(const QString& code) { throw RegistryActionIntentInvalid(code); }
[[noreturn]] void invalid(const char* code) { invalid(QString::fromLatin1(code)); }

// Equal sizes plus every listed name present means the two sets are the same, whatever their
// order. This relies on `members` having no duplicates: {a, a} would otherwise accept an object
// with the keys a and b.
bool hasExactly(const JsonObject& object, const QStringList& members)
{
    if (object.size() != members.size())
        return false;
    for (const QString& member : members)
        if (!object.contains(member))
            return false;
    return true;
}

bool isVersion4(const QString& text)
{
    // The third group must start with 4 and the fourth with 8, 9, a or b; uppercase hex digits do
    // not match. Being static, the pattern is built only once.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

// The member's name doubles as the failure code, here and in the other member readers below, so a
// caller can tell which field was refused.
QString uuidMember(const JsonObject& result, const char* member)
{
    const QString* text = result.value(QLatin1String(member)).stringPtr();
    if (!text || !IdentifierValidators::isCanonicalLowercaseUuid(*text))
        invalid(member);
    return *text;
}

// A negative `length` accepts any size. Each failure, including an exception from the decoder,
// becomes an empty result, which lets `bytesMember` report it under the member's name.
std::optional<QByteArray> strictBytes(const JsonValue& value, qsizetype length)
{
    const QString* text = value.stringPtr();
    if (!text)
        return std::nullopt;
    try {
        QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(*text);
        if (length >= 0 && bytes.size() != length)
            return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

QByteArray bytesMember(const JsonObject& result, const char* member, qsizetype length)
{
    const std::optional<QByteArray> bytes = strictBytes(result.value(QLatin1String(member)), length);
    if (!bytes)
        invalid(member);
    return *bytes;
}

std::int64_t integerMember(const JsonObject& result, const char* member)
{
    const JsonValue& value = result.value(QLatin1String(member));
    // The type is tested first, so `toInteger` is only reached for an integer. Zero and negative
    // numbers are refused.
    if (!value.isInteger() || value.toInteger() < 1 || value.toInteger() > kMaximumInteger)
        invalid(member);
    return value.toInteger();
}

Instant timeMember(const JsonObject& result, const char* member)
{
    const QString* text = result.value(QLatin1String(member)).stringPtr();
    // A value that is not text and a text that does not parse end the same way, as an empty
    // optional.
    const std::optional<Instant> time = text ? RegistryUtcTime::parse(*text) : std::nullopt;
    if (!time)
        invalid(member);
    return *time;
}

QString keyIdMember(const JsonObject& result, const char* member)
{
    const QString* text = result.value(QLatin1String(member)).stringPtr();
    if (!text || !ActionIntentEvidence::isKeyId(*text))
        invalid(member);
    return *text;
}
}  // namespace

DefaultRegistryActionIntentRpc::DefaultRegistryActionIntentRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                                               std::shared_ptr<SecureRegistryCredentialStore> credentials)
    : _invoker(std::move(invoker)), _credentials(std::move(credentials))
{
}

// `decodeResult` demands exactly these keys, so a field added to or dropped from the reply must
// change here and in `decodePrepared` together, or every reply is refused as "result.keys".
QStringList DefaultRegistryActionIntentRpc::preparedMembers()
{
    return {QStringLiteral("intent_id"),        QStringLiteral("clinic_id"),
            QStringLiteral("device_id"),        QStringLiteral("commitment"),
            QStringLiteral("authorization_revision"), QStringLiteral("key_epoch"),
            QStringLiteral("registry_action_purpose"), QStringLiteral("server_argument_digest"),
            QStringLiteral("server_nonce"),     QStringLiteral("issued_at"),
            QStringLiteral("seal_deadline"),    QStringLiteral("intent_digest")};
}

QStringList DefaultRegistryActionIntentRpc::sealedMembers()
{
    // Starting from the prepared list keeps the sealed reply a superset, which `decodeSealed`
    // relies on when it hands the whole result to `decodePrepared`.
    QStringList members = preparedMembers();
    members << QStringLiteral("device_key_id") << QStringLiteral("user_presence_key_id")
            << QStringLiteral("user_presence_algorithm") << QStringLiteral("device_signature")
            << QStringLiteral("user_presence_signature") << QStringLiteral("sealed_at")
            << QStringLiteral("incremental_valid_until");
    return members;
}

void DefaultRegistryActionIntentRpc::requireRequestWithinBound(const JsonObject& request, const char* code)
{
    // The written text serves only as a measurement and is dropped. What is measured is the
    // request itself, without the `p_request` wrapper added for the call.
    if (!JsonWriter::write(JsonValue(request), kMaximumBytes).has_value())
        invalid(code);
}

JsonObject DefaultRegistryActionIntentRpc::decodeResult(const JsonValue& reply, const QStringList& expectedMembers)
{
    // The parsed reply is written out again to measure it, so the bound applies to that form and
    // not to the bytes as they arrived.
    if (!JsonWriter::write(reply, kMaximumBytes).has_value())
        invalid("response");
    const JsonObject* object = reply.objectPtr();
    if (!object)
        invalid("response");
    // Time and version are checked before the branch on `error`, so a denial must carry them too.
    const QString* timeText = object->value(QStringLiteral("server_time")).stringPtr();
    if (!timeText || !RegistryUtcTime::parse(*timeText))
        invalid("server_time");
    const JsonValue& version = object->value(QStringLiteral("protocol_version"));
    if (!version.isInteger() || version.toInteger() != 2)
        invalid("protocol_version");
    // The presence of `error` selects the branch. A reply with both `error` and `result` then
    // fails the exact key check instead of being read as either.
    if (object->contains(QStringLiteral("error"))) {
        if (!hasExactly(*object, {QStringLiteral("protocol_version"), QStringLiteral("server_time"), QStringLiteral("error")}))
            invalid("response.keys");
        const JsonObject* error = object->value(QStringLiteral("error")).objectPtr();
        if (!error)
            invalid("error");
        if (!hasExactly(*error, {QStringLiteral("code")}))
            invalid("error.keys");
        const QString* code = error->value(QStringLiteral("code")).stringPtr();
        // Only a listed code counts as a denial. An unknown one makes the reply malformed, so
        // callers of RegistryAuthorizationDenied never see a code outside the list.
        if (!code || !RegistryRpcErrorCodes::contains(*code))
            invalid("error.code");
        throw RegistryAuthorizationDenied(*code);
    }
    if (!hasExactly(*object, {QStringLiteral("protocol_version"), QStringLiteral("server_time"), QStringLiteral("result")}))
        invalid("response.keys");
    const JsonObject* result = object->value(QStringLiteral("result")).objectPtr();
    if (!result)
        invalid("result");
    if (!hasExactly(*result, expectedMembers))
        invalid("result.keys");
    return *result;
}

PreparedActionIntent DefaultRegistryActionIntentRpc::decodePrepared(const JsonObject& result)
{
    const QString intentId = uuidMember(result, "intent_id");
    const QString clinicId = uuidMember(result, "clinic_id");
    const QString deviceId = uuidMember(result, "device_id");
    const QByteArray commitment = bytesMember(result, "commitment", 32);
    const std::int64_t revision = integerMember(result, "authorization_revision");
    const std::int64_t epoch = integerMember(result, "key_epoch");
    std::optional<RegistryActionPurpose> purpose;
    const JsonValue& purposeValue = result.value(QStringLiteral("registry_action_purpose"));
    // JSON null is accepted and leaves the purpose empty, while a value that is not text or a text
    // with no known purpose is an error.
    if (!purposeValue.isNull()) {
        const QString* text = purposeValue.stringPtr();
        purpose = text ? registryActionPurposeFromWireText(*text) : std::nullopt;
        if (!purpose)
            invalid("registry_action_purpose");
    }
    std::optional<QByteArray> digest;
    const JsonValue& digestValue = result.value(QStringLiteral("server_argument_digest"));
    if (!digestValue.isNull())
        digest = bytesMember(result, "server_argument_digest", 32);
    // Purpose and argument digest come as a pair: both null or both set. A purpose with a null
    // digest is refused.
    if (purpose.has_value() != digest.has_value())
        invalid("registry_pair");
    const QByteArray nonce = bytesMember(result, "server_nonce", 32);
    const Instant issuedAt = timeMember(result, "issued_at");
    const Instant deadline = timeMember(result, "seal_deadline");
    const QByteArray intentDigest = bytesMember(result, "intent_digest", 32);
    // The deadline must be later than the issue time. Issued at 10:00:00, a deadline of 10:01:00
    // spans exactly 60,000,000 microseconds and passes; one microsecond more fails, as does
    // 10:00:00 itself.
    if (!(issuedAt < deadline) || deadline.micros() - issuedAt.micros() > kSealWindowMicros)
        invalid("prepared.time_order");
    // The commitment, nonce and intent digest are all byte arrays, and the two times share a type,
    // so swapped arguments would still compile.
    return PreparedActionIntent(intentId, clinicId, deviceId, commitment, revision, epoch, nonce, issuedAt, deadline, purpose,
                                digest, intentDigest);
}

RegistrySealedActionIntent DefaultRegistryActionIntentRpc::decodeSealed(const JsonObject& result)
{
    // Run first, so a fault in the shared fields is reported under its own code before the seal
    // fields are read.
    const PreparedActionIntent prepared = decodePrepared(result);
    const QString deviceKeyId = keyIdMember(result, "device_key_id");
    const QString presenceKeyId = keyIdMember(result, "user_presence_key_id");
    const std::optional<UserPresenceAlgorithm> algorithm =
        userPresenceAlgorithmFromWireName(result.value(QStringLiteral("user_presence_algorithm")));
    if (!algorithm)
        invalid("user_presence_algorithm");
    const QByteArray deviceSignature = bytesMember(result, "device_signature", 64);
    // The expected length depends on the algorithm, which must therefore be decoded first: 256
    // bytes for rs256, otherwise 64.
    const QByteArray presenceSignature =
        bytesMember(result, "user_presence_signature", *algorithm == UserPresenceAlgorithm::rs256 ? 256 : 64);
    const Instant sealedAt = timeMember(result, "sealed_at");
    const Instant validUntil = timeMember(result, "incremental_valid_until");
    // Whatever the constructor throws becomes the code "sealed". The field checks stay outside the
    // try, since inside it their more exact codes would be replaced.
    try {
        return RegistrySealedActionIntent(prepared, deviceKeyId, presenceKeyId, *algorithm, deviceSignature,
                                          presenceSignature, sealedAt, validUntil);
    } catch (...) {
        invalid("sealed");
    }
}

// Repeats the rules of `decodePrepared` for an intent handed in by a caller, which need not have
// come from that decoder. Here the failure is a plain false, without saying which rule broke.
bool DefaultRegistryActionIntentRpc::isWellFormedPrepared(const PreparedActionIntent& p)
{
    const auto uuid = [](const QString& text) { return IdentifierValidators::isCanonicalLowercaseUuid(text); };
    const auto ranged = [](std::int64_t n) { return n >= 1 && n <= kMaximumInteger; };
    return uuid(p.intentId) && uuid(p.clinicId) && uuid(p.deviceId) && p.commitment.size() == 32
           && p.serverNonce.size() == 32 && p.intentDigest.size() == 32 && ranged(p.authorizationRevision)
           && ranged(p.keyEpoch) && p.issuedAt.micros() % 1000 == 0 && p.sealDeadline.micros() % 1000 == 0
           && p.issuedAt < p.sealDeadline && p.sealDeadline.micros() - p.issuedAt.micros() <= kSealWindowMicros
           && p.purpose.has_value() == p.serverArgumentDigest.has_value()
           && (!p.serverArgumentDigest || p.serverArgumentDigest->size() == 32);
}

PreparedActionIntent DefaultRegistryActionIntentRpc::prepareAction(const ActionIntentCommitment& commitment,
                                                                   const QString& idempotencyKey,
                                                                   RegistryActionPurpose purpose,
                                                                   QByteArrayView serverArgumentDigest) const
{
    const QByteArray value(commitment.value().constData(), commitment.value().size());
    const QByteArray digest(serverArgumentDigest.data(), serverArgumentDigest.size());
    // Checked before the credential is read, so bad input never touches the store or the network.
    if (value.size() != 32 || !isVersion4(idempotencyKey) || digest.size() != 32)
        invalid("prepare.input");
    const RegistryDeviceCredential credential = _credentials->read();
    // The device secret is part of this object, so the request must not be logged or kept.
    const JsonObject request{{QStringLiteral("commitment"), b64(value)},
                             {QStringLiteral("device_id"), credential.deviceId},
                             {QStringLiteral("device_secret"), credential.deviceSecretText()},
                             {QStringLiteral("idempotency_key"), idempotencyKey},
                             {QStringLiteral("registry_action_purpose"), registryActionPurposeWireText(purpose)},
                             {QStringLiteral("server_argument_digest"), b64(digest)}};
    requireRequestWithinBound(request, "prepare.request");
    const JsonValue reply =
        _invoker->invoke(QString::fromLatin1(kPrepareRpc), JsonObject{{QStringLiteral("p_request"), request}});
    return decodePrepared(decodeResult(reply, preparedMembers()));
}

RegistrySealedActionIntent DefaultRegistryActionIntentRpc::sealAction(const ActionIntentEvidence& evidence,
                                                                      const PreparedActionIntent& prepared) const
{
    // The checks and the request below both use these snapshots and not the arguments.
    const PreparedActionIntent p = prepared.snapshot();
    const ActionIntentEvidence e = evidence.snapshot();
    if (!isWellFormedPrepared(p))
        invalid("prepared");
    // Evidence signed for a different intent is refused here, before the credential is read.
    if (!constantTimeBytesEqual(p.intentDigest, e.intentDigest()))
        invalid("seal.intent_digest");
    const RegistryDeviceCredential credential = _credentials->read();
    // The intent must belong to the device whose secret is about to be sent with it.
    if (credential.deviceId != p.deviceId)
        invalid("seal.device_id");
    // The intent id and commitment come from the prepared intent, the keys and signatures from the
    // evidence; the digest check above is what ties the two halves together.
    const JsonObject request{
        {QStringLiteral("commitment"), b64(p.commitment)},
        {QStringLiteral("device_id"), credential.deviceId},
        {QStringLiteral("device_key_id"), e.deviceKeyId()},
        {QStringLiteral("device_secret"), credential.deviceSecretText()},
        {QStringLiteral("device_signature"), b64(e.deviceSignature())},
        {QStringLiteral("intent_digest"), b64(e.intentDigest())},
        {QStringLiteral("intent_id"), p.intentId},
        {QStringLiteral("user_presence_algorithm"), userPresenceAlgorithmWireName(e.presence().algorithm())},
        {QStringLiteral("user_presence_key_id"), e.presence().keyId()},
        {QStringLiteral("user_presence_signature"), b64(e.presence().signature())}};
    requireRequestWithinBound(request, "seal.request");
    const JsonValue reply = _invoker->invoke(QString::fromLatin1(kSealRpc), JsonObject{{QStringLiteral("p_request"), request}});
    return decodeSealed(decodeResult(reply, sealedMembers()));
}
