/*
 * Turns the decoded result of a registry session reply into a RegistrySession, or throws
 * RegistrySessionInvalid "result.fields". fromResult reads one member at a time through the
 * helpers text, count and time, which check kind and range before a value is stored. The first
 * member that fails ends the read, so a caller never receives a half-filled session.
 */
#include "services/registry/registry_session.h"

#include "runtime/secure_random.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_utc_time.h"

namespace {
[[noreturn]] void invalidFields()
{
    throw RegistrySessionInvalid(QStringLiteral("result.fields"));
}

// Accepts 1 to 320 UTF-16 units. A missing member, one that is not a string and an empty one fail
// alike, since stringPtr gives null or the text is empty.
QString text(const JsonObject& o, const char* name, bool uuid = false)
{
    const QString* value = o.value(QLatin1String(name)).stringPtr();
    if (!value || value->isEmpty() || value->size() > 320 || (uuid && !SecureRandom::isCanonicalUuid(*value)))
        invalidFields();
    return *value;
}

std::int64_t count(const JsonObject& o, const char* name, std::int64_t min)
{
    const JsonValue& value = o.value(QLatin1String(name));
    // The upper bound is 2^53 - 1 = 9007199254740991, the largest value up to which a double holds
    // every integer exactly.
    if (!value.isInteger() || value.toInteger() < min || value.toInteger() > (std::int64_t(1) << 53) - 1)
        invalidFields();
    return value.toInteger();
}

Instant time(const JsonObject& o, const char* name)
{
    const QString* value = o.value(QLatin1String(name)).stringPtr();
    // A missing or non-string member becomes nullopt here, so it fails in the same way as text
    // that does not parse.
    const std::optional<Instant> instant = value ? RegistryUtcTime::parse(*value) : std::nullopt;
    if (!instant)
        invalidFields();
    return *instant;
}
}  // namespace

const QStringList& RegistrySession::wireMembers()
{
    // The same names that fromResult reads; a member added to one belongs in the other.
    static const QStringList members{
        QStringLiteral("clinic_id"), QStringLiteral("license_id"), QStringLiteral("device_id"), QStringLiteral("status"),
        QStringLiteral("is_admin"), QStringLiteral("authorization_revision"), QStringLiteral("key_epoch"),
        QStringLiteral("authorized_device_count"), QStringLiteral("pending_device_count"), QStringLiteral("google_subject"),
        QStringLiteral("google_display_email"), QStringLiteral("google_binding_generation"),
        QStringLiteral("transport_authorized_at"), QStringLiteral("authorization_expires_at")};
    return members;
}

RegistrySession RegistrySession::fromResult(const JsonObject& result)
{
    RegistrySession s;
    s.clinicId = text(result, "clinic_id", true);
    s.tenantId = text(result, "license_id", true);
    s.deviceId = text(result, "device_id", true);
    // No set of known values is checked: an unfamiliar status is kept, and isAuthorized is then
    // false.
    s.status = text(result, "status");
    const JsonValue& admin = result.value(QStringLiteral("is_admin"));
    if (!admin.isBool())
        invalidFields();
    s.isAdmin = admin.toBool();
    s.authorizationRevision = count(result, "authorization_revision", 0);
    s.keyEpoch = count(result, "key_epoch", 0);
    s.authorizedDeviceCount = count(result, "authorized_device_count", 0);
    s.pendingDeviceCount = count(result, "pending_device_count", 0);
    s.googleSubject = text(result, "google_subject");
    s.googleDisplayEmail = text(result, "google_display_email");
    s.googleBindingGeneration = count(result, "google_binding_generation", 0);
    s.transportAuthorizedAt = time(result, "transport_authorized_at");
    s.authorizationExpiresAt = time(result, "authorization_expires_at");
    return s;
}
