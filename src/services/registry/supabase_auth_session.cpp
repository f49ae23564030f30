#include "services/registry/supabase_auth_session.h"

#include "runtime/format_error.h"

namespace {
[[noreturn]] void invalid()
{
    throw FormatError(QStringLiteral("registry_auth_session"));
}

QString text(const JsonObject& json, const char* name, bool required)
{
    const JsonValue& value = json.value(QLatin1String(name));
    if (value.isNull() && !required)
        return {};
    if (!value.isString() || (required && value.toString().isEmpty()))
        invalid();
    return value.toString();
}

SupabaseAuthUser userFrom(const JsonValue& value)
{
    if (!value.isObject())
        invalid();
    const JsonObject& json = value.toObject();
    SupabaseAuthUser user;
    user.id = text(json, "id", true);
    user.email = text(json, "email", false);
    const JsonValue& anonymous = json.value(QStringLiteral("is_anonymous"));
    if (!anonymous.isNull() && !anonymous.isBool())
        invalid();
    user.isAnonymous = anonymous.toBool(false);
    const JsonValue& identities = json.value(QStringLiteral("identities"));
    if (!identities.isNull() && !identities.isArray())
        invalid();
    for (const JsonValue& entry : identities.toArray()) {
        if (!entry.isObject())
            invalid();
        const JsonObject& identity = entry.toObject();
        SupabaseAuthIdentity linked;
        linked.provider = text(identity, "provider", true);
        linked.id = text(identity, "id", false);
        const JsonValue& data = identity.value(QStringLiteral("identity_data"));
        if (data.isObject())
            linked.email = data.toObject().value(QStringLiteral("email")).toString();
        user.identities.append(linked);
    }
    return user;
}
}  // namespace

SupabaseAuthSession SupabaseAuthSession::fromJson(const JsonObject& json, Instant now)
{
    SupabaseAuthSession session;
    session.accessToken = text(json, "access_token", true);
    session.refreshToken = text(json, "refresh_token", true);
    const JsonValue& expiresAt = json.value(QStringLiteral("expires_at"));
    const JsonValue& expiresIn = json.value(QStringLiteral("expires_in"));
    if (expiresAt.isInteger() && expiresAt.toInteger() > 0 && expiresAt.toInteger() < (std::int64_t(1) << 40))
        session.expiresAt = Instant::fromMillis(expiresAt.toInteger() * 1000);
    else if (expiresAt.isNull() && expiresIn.isInteger() && expiresIn.toInteger() > 0 && expiresIn.toInteger() < 86'400 * 366)
        session.expiresAt = now.plusSeconds(expiresIn.toInteger());
    else
        invalid();
    session.user = userFrom(json.value(QStringLiteral("user")));
    session.providerToken = text(json, "provider_token", false);
    session.providerRefreshToken = text(json, "provider_refresh_token", false);
    return session;
}

JsonObject SupabaseAuthSession::toJson() const
{
    JsonArray identities;
    for (const SupabaseAuthIdentity& identity : user.identities)
        identities.append(JsonObject{{QStringLiteral("provider"), identity.provider},
                                     {QStringLiteral("id"), identity.id},
                                     {QStringLiteral("identity_data"), JsonObject{{QStringLiteral("email"), identity.email}}}});
    JsonObject json{{QStringLiteral("access_token"), accessToken},
                    {QStringLiteral("refresh_token"), refreshToken},
                    {QStringLiteral("expires_at"), expiresAt.micros() / 1'000'000},
                    {QStringLiteral("user"), JsonObject{{QStringLiteral("id"), user.id},
                                                        {QStringLiteral("email"), user.email},
                                                        {QStringLiteral("is_anonymous"), user.isAnonymous},
                                                        {QStringLiteral("identities"), identities}}}};
    if (!providerToken.isEmpty())
        json.insert(QStringLiteral("provider_token"), providerToken);
    if (!providerRefreshToken.isEmpty())
        json.insert(QStringLiteral("provider_refresh_token"), providerRefreshToken);
    return json;
}
