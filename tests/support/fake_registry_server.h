#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "support/local_https_server.h"
#include "support/test_jwt_signer.h"

#include <QHash>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

// The hosted registry as the client sees it, on a LocalHttpsServer:
//  - POST "/rest/v1/rpc/<name>": needs "apikey" equal to the anonymous key and a
//    "Bearer" authorization (401 otherwise), and answers with the handler set for
//    that name (404 for a name without one);
//  - GET "/auth/v1/.well-known/jwks.json": the signer's key set.
// Handlers build their replies with `result` and `error`, which wrap the value in
// the registry's envelope {protocol_version 2, server_time, result | error}; they
// may also return any LocalHttpsResponse (a status, a redirect, an oversized or
// slow body). `failNext` / `failAll` replace the answer to any request. Any thread.
class FakeRegistryServer {
public:
    struct RpcCall {
        JsonObject body;
        QByteArray bearer;  // the token after "Bearer "
    };
    using RpcHandler = std::function<LocalHttpsResponse(const RpcCall&)>;

    explicit FakeRegistryServer(QString anonKey = QStringLiteral("test-anon-key"));

    QString origin() const { return _server.origin(); }
    const QString& anonKey() const { return _anonKey; }
    TestJwtSigner& signer() { return _signer; }

    void onRpc(const QString& name, RpcHandler handler);
    // Every later request gets this answer (std::nullopt restores the routes).
    void failAll(std::optional<LocalHttpsResponse> response);
    int rpcCount(const QString& name) const;
    int jwksCount() const;
    std::optional<RpcCall> lastCall(const QString& name) const;

    // The time the envelopes carry (default 2026-01-01T00:00:00.000Z).
    void setServerTime(Instant time);
    LocalHttpsResponse result(const JsonObject& result) const;
    LocalHttpsResponse error(const QString& code) const;
    // The envelope with its members as given, for replies out of shape.
    static LocalHttpsResponse envelope(const JsonObject& members);

private:
    LocalHttpsResponse answer(const LocalHttpsRequest& request);

    QString _anonKey;
    TestJwtSigner _signer;
    mutable std::mutex _mutex;
    QHash<QString, RpcHandler> _handlers;
    QHash<QString, int> _counts;
    QHash<QString, RpcCall> _lastCalls;
    int _jwksCount = 0;
    std::optional<LocalHttpsResponse> _failAll;
    Instant _serverTime = Instant::fromUtc(2026, 1, 1);
    LocalHttpsServer _server;  // last: it starts answering once everything above exists
};
