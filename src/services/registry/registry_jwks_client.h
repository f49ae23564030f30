#pragma once

#include "services/registry/registry_origin.h"
#include "services/security/p256_public_key.h"

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class RegistryHttpClient;

// The registry auth service's published signing keys: GET origin +
// "/auth/v1/.well-known/jwks.json" (with the anonymous key), at most 16,384 bytes,
// kept for 300 s. Only P-256 keys with a key id are taken ("kty" "EC", "crv"
// "P-256", "alg" absent or "ES256", coordinates of 32 bytes on the curve); keys of
// other types are skipped, and a P-256 entry out of shape refuses the whole set.
// A kid the cached set lacks fetches again, at most once per 30 s. Failures to
// fetch or read the set are RegistryAccessTokenUnavailable("registry_jwks_unavailable").
class RegistryJwksClient {
public:
    static constexpr qsizetype MaxBytes = 16'384;
    static constexpr std::int64_t CacheSeconds = 300;
    static constexpr std::int64_t RefetchSeconds = 30;

    RegistryJwksClient(std::shared_ptr<RegistryHttpClient> http, RegistryOrigin origin, QString anonKey, const Clock& clock);

    // The key of that id, or nothing when the (fresh) set has none.
    std::optional<P256PublicKey> key(const QString& kid);

    static QHash<QString, P256PublicKey> parse(const QByteArray& body);

private:
    void fetch();

    std::shared_ptr<RegistryHttpClient> _http;
    RegistryOrigin _origin;
    QString _anonKey;
    const Clock& _clock;
    std::mutex _mutex;  // one fetch at a time; callers behind it use its result
    QHash<QString, P256PublicKey> _keys;
    std::optional<std::int64_t> _fetchedAtMillis;
};
