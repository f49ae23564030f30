/*
 * Sends the device credential to the registry and turns the reply into a liveness value or an
 * exception. fetch() encodes the body, passes it with the access token to the raw rpc and gives
 * the reply to decode(), together with the device id the request was made for. decode() checks the
 * envelope first, then separates an error from a result, and reads members after the key set has
 * been confirmed. The functions are stateless apart from the raw rpc pointer.
 */
#include "services/registry/default_registry_dental_authority_rpc.h"

#include "runtime/json_writer.h"
#include "runtime/secure_buffer.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_dental_authority_liveness_invalid.h"
#include "services/registry/registry_dental_authority_raw_rpc.h"
#include "services/registry/registry_rpc_error_codes.h"
#include "services/registry/registry_utc_time.h"

#include <QRegularExpression>
#include <QSet>

namespace {
// The largest integer up to which a double represents every whole number exactly.
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991;

// Being noreturn, it ends the function at a failed check, so the code after it may dereference the
// pointer or optional just tested.
[[noreturn]] void invalid(const QString& code) { throw RegistryDentalAuthorityLivenessInvalid(code); }

// Upper-case digits fail, which matters because the ids are later compared as plain strings. A
// value that is not a string gives a null pointer and fails as well.
bool isUuid(const JsonValue& value)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QString* text = value.stringPtr();
    return text && pattern.match(*text).hasMatch();
}

bool isPositive(const JsonValue& value)
{
    return value.isInteger() && value.toInteger() >= 1 && value.toInteger() <= kMaxSafe;
}

// Equal size plus the presence of every key rules out extra members, provided the listed keys are
// distinct. For keys {a, b}, an object {a, b, c} fails on size and {a, c} fails on the missing b.
bool hasExactly(const JsonObject& object, const QStringList& keys)
{
    if (object.size() != keys.size())
        return false;
    for (const QString& key : keys)
        if (!object.contains(key))
            return false;
    return true;
}

// The member, required to pass `check`, else the code "result.<name>".
const JsonValue& member(const JsonObject& result, const char* name, bool (*check)(const JsonValue&))
{
    const JsonValue& value = result.value(QLatin1String(name));
    if (!check(value))
        invalid(QStringLiteral("result.") + QLatin1String(name));
    return value;
}
}  // namespace

DefaultRegistryDentalAuthorityRpc::DefaultRegistryDentalAuthorityRpc(std::shared_ptr<RegistryDentalAuthorityRawRpc> raw)
    : _raw(std::move(raw))
{
}

QByteArray DefaultRegistryDentalAuthorityRpc::encodeRequest(const RegistryDentalAuthorityCredentialSnapshot& credential)
{
    JsonObject request;
    request.insert(QStringLiteral("device_id"), credential.deviceId());
    QString secret = QString::fromLatin1(credential.deviceSecret().view());
    request.insert(QStringLiteral("device_secret"), secret);
    secret.fill(QChar(u'\0'));
    JsonObject body;
    body.insert(QStringLiteral("p_request"), std::move(request));
    return JsonWriter::write(JsonValue(std::move(body)));
}

VerifiedRegistryAuthorityLiveness DefaultRegistryDentalAuthorityRpc::fetch(const RegistryDentalAuthorityRequestSnapshot& request)
{
    // Checked before encoding, so no body holding the secret is built when there is nothing to
    // send it with.
    if (!_raw)
        invalid(QStringLiteral("configuration"));
    QByteArray body = encodeRequest(request.credential());
    // The destructor wipes the body on return and also when invoke() or decode() throws. It refers
    // to body, which is declared earlier and therefore destroyed later.
    struct Wipe {
        QByteArray& bytes;
        ~Wipe() { SecureBuffer::wipe(bytes); }
    } wipe{body};
    const QByteArray reply = _raw->invoke(body, request.accessToken());
    return decode(reply, request.credential().deviceId());
}

VerifiedRegistryAuthorityLiveness DefaultRegistryDentalAuthorityRpc::decode(QByteArrayView reply,
                                                                           const QString& requestingDeviceId)
{
    JsonObject top;
    try {
        // Whatever the bounded parser objects to, size included, is reported under the single code
        // "response".
        top = RegistryBoundedJson::decodeObject(reply, MaxReplyBytes, 4, 256, 128);
    } catch (...) {
        invalid(QStringLiteral("response"));
    }
    // Version and server time are checked before the error branch, so a refusal counts as one only
    // inside a valid envelope.
    const JsonValue& version = top.value(QStringLiteral("protocol_version"));
    if (!version.isInteger() || version.toInteger() != 2)
        invalid(QStringLiteral("protocol_version"));
    const QString* serverTimeText = top.value(QStringLiteral("server_time")).stringPtr();
    const std::optional<Instant> serverTime = serverTimeText ? RegistryUtcTime::parse(*serverTimeText) : std::nullopt;
    if (!serverTime)
        invalid(QStringLiteral("server_time"));

    // The presence of "error" selects this branch, and the exact key set then refuses a reply that
    // carries "result" as well.
    if (top.contains(QStringLiteral("error"))) {
        if (!hasExactly(top, {QStringLiteral("protocol_version"), QStringLiteral("server_time"), QStringLiteral("error")}))
            invalid(QStringLiteral("response.keys"));
        const JsonValue& error = top.value(QStringLiteral("error"));
        if (!error.isObject())
            invalid(QStringLiteral("error"));
        const JsonObject errorObject = error.toObject();
        if (!hasExactly(errorObject, {QStringLiteral("code")}))
            invalid(QStringLiteral("error.keys"));
        const QString* code = errorObject.value(QStringLiteral("code")).stringPtr();
        // Only a listed code becomes a denial, which makes the coordinator drop the authority. An
        // unknown one is an invalid reply, which the coordinator treats as unavailable liveness.
        if (code && RegistryRpcErrorCodes::contains(*code))
            throw RegistryAuthorizationDenied(*code);
        invalid(QStringLiteral("error.code"));
    }
    if (!hasExactly(top, {QStringLiteral("protocol_version"), QStringLiteral("server_time"), QStringLiteral("result")}))
        invalid(QStringLiteral("response.keys"));
    const JsonValue& resultValue = top.value(QStringLiteral("result"));
    if (!resultValue.isObject())
        invalid(QStringLiteral("result"));
    const JsonObject result = resultValue.toObject();
    if (!hasExactly(result, {QStringLiteral("actor_device_id"), QStringLiteral("authority_certificate_id"),
                             QStringLiteral("authorization_revision"), QStringLiteral("clinic_id"),
                             QStringLiteral("key_epoch"), QStringLiteral("license_id"), QStringLiteral("roster_sha256"),
                             QStringLiteral("server_revision")}))
        invalid(QStringLiteral("result.keys"));

    VerifiedRegistryAuthorityLiveness liveness;
    // Read first because the certificate id below is checked against it.
    liveness.registryTenantId = member(result, "license_id", isUuid).toString();
    const QString* certificate = result.value(QStringLiteral("authority_certificate_id")).stringPtr();
    // The limit of 45 bytes is the 9 characters of "registry." plus the 36 of a UUID, so a
    // certificate equal to the expected text fits exactly.
    if (!certificate || certificate->toUtf8().size() > 45
        || *certificate != QStringLiteral("registry.") + liveness.registryTenantId)
        invalid(QStringLiteral("result.authority_certificate_id"));
    liveness.authorityCertificateId = *certificate;
    liveness.actorDeviceId = member(result, "actor_device_id", isUuid).toString();
    // A well-formed reply about another device is refused here, so the actor in the returned value
    // is the device that asked.
    if (liveness.actorDeviceId != requestingDeviceId)
        invalid(QStringLiteral("result.actor_device_id"));
    liveness.authorizationRevision = member(result, "authorization_revision", isPositive).toInteger();
    liveness.clinicId = member(result, "clinic_id", isUuid).toString();
    liveness.keyEpoch = member(result, "key_epoch", isPositive).toInteger();
    // The lambda captures nothing and so converts to the plain function pointer that member()
    // takes.
    liveness.rosterSha256 = member(result, "roster_sha256", [](const JsonValue& v) {
                                static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
                                const QString* text = v.stringPtr();
                                return text && hex.match(*text).hasMatch();
                            }).toString();
    liveness.serverRevision = member(result, "server_revision", isPositive).toInteger();
    // Taken from the envelope, not from the result object; the coordinator measures the claim's
    // window and the age of the reply against it.
    liveness.serverTime = *serverTime;
    return liveness;
}
