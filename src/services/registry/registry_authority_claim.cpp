/*
 * Decodes an authority claim on an all-or-nothing basis. Small helpers read one member each and
 * answer with nothing when its type or form is wrong; decode gathers their results, refuses if one
 * is absent, and then checks the rules that tie values together. Device rows go through their own
 * decoder and are compared with the rows already taken. A partly filled claim never reaches the
 * caller, who learns that decoding failed but not which member caused it.
 */
#include "services/registry/registry_authority_claim.h"

#include "runtime/byte_codecs.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_utc_time.h"

namespace {
// Beyond this bound a double no longer tells neighbouring integers apart: 9007199254740993 would
// become 9007199254740992.
constexpr std::int64_t kMaxCounter = 9'007'199'254'740'991LL;

// Equal counts plus the presence of every listed name leave no room for an extra member. This
// holds only while the names in the list are distinct; a repeated name would let an unknown member
// through.
bool exactly(const JsonObject& object, std::initializer_list<const char*> names)
{
    if (object.size() != qsizetype(names.size()))
        return false;
    for (const char* name : names)
        if (!object.contains(QLatin1String(name)))
            return false;
    return true;
}

// The callers run exactly first, so the member is known to be present, and the null test here is
// about a value that is not a string.
std::optional<QString> uuid(const JsonObject& object, const char* name)
{
    const QString* text = object.value(QLatin1String(name)).stringPtr();
    if (!text || !SecureRandom::isCanonicalUuid(*text))
        return std::nullopt;
    return *text;
}

std::optional<std::int64_t> counter(const JsonObject& object, const char* name)
{
    const JsonValue& value = object.value(QLatin1String(name));
    // The type test comes before the conversions. Zero is refused, so the zero defaults in the
    // structs cannot be mistaken for decoded values.
    if (!value.isInteger() || value.toInteger() < 1 || value.toInteger() > kMaxCounter)
        return std::nullopt;
    return value.toInteger();
}

std::optional<Instant> time(const JsonObject& object, const char* name)
{
    const QString* text = object.value(QLatin1String(name)).stringPtr();
    return text ? RegistryUtcTime::parse(*text) : std::nullopt;
}

// Accepts two shapes, of five or six members. A sixth member under another name is refused, not
// ignored.
std::optional<RegistryAuthorityDevice> device(const JsonValue& value)
{
    const JsonObject* object = value.objectPtr();
    // The local event-source id the device recorded with the registry is listed beside its
    // registry id when there is one.
    if (!object
        || !(exactly(*object, {"device_id", "is_admin", "key_generation", "signing_key_id", "signing_key"})
             || exactly(*object, {"device_id", "is_admin", "key_generation", "signing_key_id", "signing_key",
                                  "local_device_id"})))
        return std::nullopt;
    RegistryAuthorityDevice row;
    const std::optional<QString> id = uuid(*object, "device_id");
    const JsonValue& admin = object->value(QStringLiteral("is_admin"));
    const std::optional<std::int64_t> generation = counter(*object, "key_generation");
    const QString* keyId = object->value(QStringLiteral("signing_key_id")).stringPtr();
    const QString* key = object->value(QStringLiteral("signing_key")).stringPtr();
    // All of these must hold before the optionals and pointers are dereferenced below. The key id
    // limit counts UTF-16 units: 128 passes, 129 does not.
    if (!id || !admin.isBool() || !generation || !keyId || keyId->isEmpty() || keyId->size() > 128 || !key)
        return std::nullopt;
    // Padded or otherwise malformed text gives no bytes and refuses the row. The decoded bytes are
    // not parsed as a key here.
    const std::optional<QByteArray> spki = ByteCodecs::base64UrlDecode(*key, ByteCodecs::Padding::Unpadded);
    if (!spki || spki->isEmpty())
        return std::nullopt;
    row.deviceId = *id;
    row.isAdmin = admin.toBool();
    row.keyGeneration = *generation;
    row.signingKeyId = *keyId;
    row.signingKey = *spki;
    // With the five-member shape localDeviceId stays empty, and empty can stand for "none" because
    // isLocalDeviceId refuses an empty text. A present but malformed id refuses the whole row.
    if (const JsonValue* local = object->find(QStringLiteral("local_device_id"))) {
        if (!local->isString() || !RegistryAuthorityClaim::isLocalDeviceId(local->toString()))
            return std::nullopt;
        row.localDeviceId = local->toString();
    }
    return row;
}
}  // namespace

std::optional<RegistryAuthorityClaim> RegistryAuthorityClaim::decode(const JsonObject& claim)
{
    // The full member list is settled first, so the reads below deal only with wrong types and
    // values.
    if (!exactly(claim, {"tenant_id", "registry_tenant_id", "authority_certificate_id", "server_revision", "key_epoch",
                         "authorization_revision", "roster_sha256", "issued_at", "valid_until", "subject", "session",
                         "devices"}))
        return std::nullopt;
    RegistryAuthorityClaim out;
    const std::optional<QString> tenant = uuid(claim, "tenant_id");
    const std::optional<QString> registryTenant = uuid(claim, "registry_tenant_id");
    const std::optional<QString> session = uuid(claim, "session");
    const std::optional<std::int64_t> serverRevision = counter(claim, "server_revision");
    const std::optional<std::int64_t> keyEpoch = counter(claim, "key_epoch");
    const std::optional<std::int64_t> authorizationRevision = counter(claim, "authorization_revision");
    const std::optional<Instant> issuedAt = time(claim, "issued_at");
    const std::optional<Instant> validUntil = time(claim, "valid_until");
    const QString* certificate = claim.value(QStringLiteral("authority_certificate_id")).stringPtr();
    const QString* roster = claim.value(QStringLiteral("roster_sha256")).stringPtr();
    const QString* subject = claim.value(QStringLiteral("subject")).stringPtr();
    const JsonArray* devices = claim.value(QStringLiteral("devices")).arrayPtr();
    // One gate for everything read above; the code after it dereferences these optionals and
    // pointers without further tests.
    if (!tenant || !registryTenant || !session || !serverRevision || !keyEpoch || !authorizationRevision || !issuedAt
        || !validUntil || !certificate || !roster || !subject || subject->isEmpty() || !devices)
        return std::nullopt;
    // "registry." is 9 bytes and a canonical UUID 36, which makes the 45. The comparison ties the
    // certificate to registry_tenant_id, not to tenant_id.
    if (certificate->toUtf8().size() > 45 || *certificate != QStringLiteral("registry.") + *registryTenant)
        return std::nullopt;
    if (roster->size() != 64 || !ByteCodecs::isLowerHex(*roster))
        return std::nullopt;
    // A claim with no devices is refused; 256 rows pass and 257 do not. The cap also bounds the
    // pairwise comparison below to 32,640 pairs.
    if (devices->isEmpty() || devices->size() > MaxDevices)
        return std::nullopt;
    for (const JsonValue& entry : *devices) {
        std::optional<RegistryAuthorityDevice> row = device(entry);
        if (!row)
            return std::nullopt;
        // The emptiness test matters: without it, two devices that both lack a local id would
        // count as duplicates. One duplicate refuses the whole claim instead of dropping a row.
        for (const RegistryAuthorityDevice& seen : out.devices)
            if (seen.deviceId == row->deviceId
                || (!row->localDeviceId.isEmpty() && seen.localDeviceId == row->localDeviceId))
                return std::nullopt;  // one row per device, one device per local id
        out.devices.append(std::move(*row));
    }
    out.tenantId = *tenant;
    out.registryTenantId = *registryTenant;
    out.authorityCertificateId = *certificate;
    out.serverRevision = *serverRevision;
    out.keyEpoch = *keyEpoch;
    out.authorizationRevision = *authorizationRevision;
    out.rosterSha256 = *roster;
    out.issuedAt = *issuedAt;
    out.validUntil = *validUntil;
    out.subject = *subject;
    out.session = *session;
    return out;
}

bool RegistryAuthorityClaim::isLocalDeviceId(const QString& id)
{
    // The length is tested before the loop, so at most 64 characters are examined. An empty id
    // needs its own refusal, since the loop would accept it.
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (const QChar c : id)
        if (!(c.isDigit() || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'-' || c == u'_'))
            return false;
    return true;
}
