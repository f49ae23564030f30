/*
 * Looks up a P-256 signing key by its id in a set fetched over HTTPS and held in memory. key()
 * judges from the set's age whether to call fetch(), which sends the request, has parse() check
 * the whole reply, and then replaces the set and its time. A failed refresh throws before either
 * is assigned, so the earlier set and time stay. parse() touches no members and can be used
 * without an instance.
 */
#include "services/registry/registry_jwks_client.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "services/registry/registry_access_token_unavailable.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_http_client.h"

namespace {
[[noreturn]] void unavailable()
{
    throw RegistryAccessTokenUnavailable(QStringLiteral("registry_jwks_unavailable"));
}

// A coordinate of 32 bytes is 43 base64url characters without padding. One whose leading zero
// bytes were dropped is refused, not padded back to length.
QByteArray coordinate(const JsonObject& key, const QString& name)
{
    const QString* text = key.value(name).stringPtr();
    const std::optional<QByteArray> bytes =
        text ? ByteCodecs::base64UrlDecode(*text, ByteCodecs::Padding::Unpadded) : std::nullopt;
    if (!bytes || bytes->size() != P256PublicKey::kCoordinateBytes)
        unavailable();
    return *bytes;
}
}  // namespace

RegistryJwksClient::RegistryJwksClient(std::shared_ptr<RegistryHttpClient> http, RegistryOrigin origin, QString anonKey,
                                       const Clock& clock)
    : _http(std::move(http)), _origin(std::move(origin)), _anonKey(std::move(anonKey)), _clock(clock)
{
}

QHash<QString, P256PublicKey> RegistryJwksClient::parse(const QByteArray& body)
{
    JsonObject set;
    try {
        set = RegistryBoundedJson::decodeObject(body, MaxBytes, 4, MaxBytes, 1024);
    } catch (const FormatError&) {
        unavailable();
    }
    const JsonArray* keys = set.value(QStringLiteral("keys")).arrayPtr();
    if (!keys)
        unavailable();
    QHash<QString, P256PublicKey> parsed;
    for (const JsonValue& entry : *keys) {
        const JsonObject* key = entry.objectPtr();
        if (!key)
            unavailable();
        // The type is tested before anything else in the entry, so an RSA key is skipped even when
        // its other members would fail. An "EC" key on another curve is not skipped: it refuses
        // the set.
        if (key->value(QStringLiteral("kty")).toString() != QLatin1String("EC"))
            continue;
        const JsonValue* alg = key->find(QStringLiteral("alg"));
        const QString* kid = key->value(QStringLiteral("kid")).stringPtr();
        // A missing "alg" passes because find() gives null for it. A repeated kid refuses the set,
        // so that an id never depends on the order of the entries.
        if (key->value(QStringLiteral("crv")).toString() != QLatin1String("P-256")
            || (alg && alg->toString() != QLatin1String("ES256")) || !kid || kid->isEmpty() || parsed.contains(*kid))
            unavailable();
        const std::optional<P256PublicKey> point =
            P256PublicKey::fromCoordinates(coordinate(*key, QStringLiteral("x")), coordinate(*key, QStringLiteral("y")));
        if (!point)
            unavailable();
        parsed.insert(*kid, *point);
    }
    return parsed;
}

void RegistryJwksClient::fetch()
{
    RegistryHttpRequest request;
    request.method = "GET";
    request.url = _origin.url(QStringLiteral("/auth/v1/.well-known/jwks.json"));
    request.headers = {{"apikey", _anonKey.toUtf8()}, {"accept", "application/json"}};
    request.maxResponseBytes = MaxBytes;
    request.limitCode = "registry_jwks_too_large";
    RegistryHttpResponse response;
    try {
        response = _http->send(request);
    } catch (const HalvyraError&) {
        // Callers get the same code whether the exchange failed, the status was not 200 or the
        // body was out of shape.
        unavailable();
    }
    if (response.status != 200)
        unavailable();
    _keys = parse(response.body);
    _fetchedAtMillis = _clock.now().millis();
}

std::optional<P256PublicKey> RegistryJwksClient::key(const QString& kid)
{
    std::lock_guard lock(_mutex);
    // Age on the injected clock; a clock that went back counts as stale.
    const std::int64_t age = _fetchedAtMillis ? _clock.now().millis() - *_fetchedAtMillis : -1;
    // With no fetch yet the age is -1, which fetches. At 299,999 ms the set still serves and at
    // 300,000 ms it is fetched again. For an unknown kid the step is 30,000 ms: at 29,999 ms the
    // answer is nothing, without a request.
    if (age < 0 || age >= CacheSeconds * 1000)
        fetch();
    else if (!_keys.contains(kid) && age >= RefetchSeconds * 1000)
        fetch();
    const auto found = _keys.constFind(kid);
    if (found == _keys.constEnd())
        return std::nullopt;
    return *found;
}
