#include "support/fake_registry_server.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "support/test_certificate_authority.h"

FakeRegistryServer::FakeRegistryServer(QString anonKey)
    : _anonKey(std::move(anonKey)),
      _server(TestCertificateAuthority::shared(), [this](const LocalHttpsRequest& request) { return answer(request); })
{
}

void FakeRegistryServer::onRpc(const QString& name, RpcHandler handler)
{
    std::lock_guard lock(_mutex);
    _handlers.insert(name, std::move(handler));
}

void FakeRegistryServer::failAll(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failAll = std::move(response);
}

int FakeRegistryServer::rpcCount(const QString& name) const
{
    std::lock_guard lock(_mutex);
    return _counts.value(name);
}

int FakeRegistryServer::jwksCount() const
{
    std::lock_guard lock(_mutex);
    return _jwksCount;
}

std::optional<FakeRegistryServer::RpcCall> FakeRegistryServer::lastCall(const QString& name) const
{
    std::lock_guard lock(_mutex);
    if (!_lastCalls.contains(name))
        return std::nullopt;
    return _lastCalls.value(name);
}

void FakeRegistryServer::setServerTime(Instant time)
{
    std::lock_guard lock(_mutex);
    _serverTime = time;
}

LocalHttpsResponse FakeRegistryServer::envelope(const JsonObject& members)
{
    return LocalHttpsResponse::json(200, JsonWriter::write(members));
}

LocalHttpsResponse FakeRegistryServer::result(const JsonObject& result) const
{
    Instant time;
    {
        std::lock_guard lock(_mutex);
        time = _serverTime;
    }
    return envelope(JsonObject{{QStringLiteral("protocol_version"), 2},
                               {QStringLiteral("server_time"), Instant::fromMillis(time.millis()).toIsoString()},
                               {QStringLiteral("result"), result}});
}

LocalHttpsResponse FakeRegistryServer::error(const QString& code) const
{
    Instant time;
    {
        std::lock_guard lock(_mutex);
        time = _serverTime;
    }
    return envelope(JsonObject{{QStringLiteral("protocol_version"), 2},
                               {QStringLiteral("server_time"), Instant::fromMillis(time.millis()).toIsoString()},
                               {QStringLiteral("error"), JsonObject{{QStringLiteral("code"), code}}}});
}

LocalHttpsResponse FakeRegistryServer::answer(const LocalHttpsRequest& request)
{
    const QByteArray path = request.path();
    RpcHandler handler;
    RpcCall call;
    {
        std::lock_guard lock(_mutex);
        if (path == "/auth/v1/.well-known/jwks.json" && request.method == "GET") {
            ++_jwksCount;
            if (_failAll)
                return *_failAll;
            return LocalHttpsResponse::json(200, _signer.jwks());
        }
        static const QByteArray rpcPrefix = "/rest/v1/rpc/";
        if (!path.startsWith(rpcPrefix) || request.method != "POST")
            return LocalHttpsResponse::json(404, "{}");
        const QString name = QString::fromUtf8(path.mid(rpcPrefix.size()));
        ++_counts[name];
        const QByteArray authorization = request.header("authorization");
        if (request.header("apikey") != _anonKey.toUtf8() || !authorization.startsWith("Bearer "))
            return LocalHttpsResponse::json(401, "{\"message\":\"unauthorized\"}");
        const JsonReader::Result parsed = JsonReader::read(request.body);
        call.body = parsed.value.toObject();
        call.bearer = authorization.mid(7);
        _lastCalls.insert(name, call);
        if (_failAll)
            return *_failAll;
        handler = _handlers.value(name);
        if (!handler)
            return LocalHttpsResponse::json(404, "{}");
    }
    return handler(call);
}
