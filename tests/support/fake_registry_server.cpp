#include "support/fake_registry_server.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/json_writer.h"
#include "support/test_certificate_authority.h"

FakeRegistryServer::FakeRegistryServer(QString anonKey)
    : _anonKey(std::move(anonKey)),
      _server(TestCertificateAuthority::shared(), [this](const LocalHttpsRequest& request) { return answer(request); })
{
}

FakeRegistryServer::FakeRegistryServer(QString anonKey, const TestCertificateAuthority& authority, quint16 port)
    : _anonKey(std::move(anonKey)),
      _server(authority, [this](const LocalHttpsRequest& request) { return answer(request); }, port)
{
}

void FakeRegistryServer::setClock(const Clock* clock)
{
    std::lock_guard lock(_mutex);
    _clock = clock;
}

Instant FakeRegistryServer::now() const
{
    return _clock ? _clock->now() : _serverTime;
}

void FakeRegistryServer::setSigner(TestJwtSigner signer)
{
    std::lock_guard lock(_mutex);
    _signer = std::move(signer);
}

JsonObject FakeRegistryServer::authState() const
{
    std::lock_guard lock(_mutex);
    JsonArray users;
    for (auto it = _userIds.cbegin(); it != _userIds.cend(); ++it)
        users.append(JsonObject{{QStringLiteral("subject"), it.key()}, {QStringLiteral("id"), it.value()}});
    JsonArray tokens;
    for (auto it = _refreshTokens.cbegin(); it != _refreshTokens.cend(); ++it)
        tokens.append(JsonObject{{QStringLiteral("token"), it.key()},
                                 {QStringLiteral("id"), it.value().id},
                                 {QStringLiteral("subject"), it.value().subject},
                                 {QStringLiteral("email"), it.value().email}});
    return JsonObject{{QStringLiteral("users"), users}, {QStringLiteral("refresh_tokens"), tokens}};
}

void FakeRegistryServer::restoreAuthState(const JsonObject& state)
{
    std::lock_guard lock(_mutex);
    _userIds.clear();
    _refreshTokens.clear();
    for (const JsonValue& user : state.value(QStringLiteral("users")).toArray()) {
        const JsonObject u = user.toObject();
        _userIds.insert(u.value(QStringLiteral("subject")).toString(), u.value(QStringLiteral("id")).toString());
    }
    for (const JsonValue& token : state.value(QStringLiteral("refresh_tokens")).toArray()) {
        const JsonObject t = token.toObject();
        _refreshTokens.insert(t.value(QStringLiteral("token")).toString(),
                              AuthUser{t.value(QStringLiteral("id")).toString(), t.value(QStringLiteral("subject")).toString(),
                                       t.value(QStringLiteral("email")).toString()});
    }
}

void FakeRegistryServer::onAuthStateChanged(std::function<void()> observer)
{
    std::lock_guard lock(_mutex);
    _authObserver = std::move(observer);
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

void FakeRegistryServer::setLinkedGoogleSubject(std::optional<QString> subject)
{
    std::lock_guard lock(_mutex);
    _linkedSubject = std::move(subject);
}

void FakeRegistryServer::failAuth(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failAuth = std::move(response);
}

int FakeRegistryServer::authCount(const QString& grant) const
{
    std::lock_guard lock(_mutex);
    return _authCounts.value(grant);
}

void FakeRegistryServer::forgetRefreshTokens()
{
    std::lock_guard lock(_mutex);
    _refreshTokens.clear();
}

// Called with the lock held.
LocalHttpsResponse FakeRegistryServer::session(const AuthUser& user)
{
    const std::int64_t iat = now().seconds();
    const QString linked = _linkedSubject.value_or(user.subject);
    const QString access = _signer.sign(JsonObject{{QStringLiteral("sub"), user.id},
                                                   {QStringLiteral("session_id"), SecureRandom::uuidV4()},
                                                   {QStringLiteral("iat"), iat},
                                                   {QStringLiteral("exp"), iat + 300},
                                                   {QStringLiteral("role"), "authenticated"},
                                                   {QStringLiteral("email"), user.email}});
    const QString refresh = ByteCodecs::base64UrlEncode(SecureRandom::bytes(16), ByteCodecs::Padding::Unpadded);
    _refreshTokens.insert(refresh, user);
    const JsonObject identity{{QStringLiteral("identity_id"), SecureRandom::uuidV4()},
                              {QStringLiteral("id"), linked},
                              {QStringLiteral("user_id"), user.id},
                              {QStringLiteral("provider"), "google"},
                              {QStringLiteral("identity_data"),
                               JsonObject{{QStringLiteral("sub"), linked}, {QStringLiteral("email"), user.email}}}};
    const JsonObject body{{QStringLiteral("access_token"), access},
                          {QStringLiteral("token_type"), "bearer"},
                          {QStringLiteral("expires_in"), 300},
                          {QStringLiteral("expires_at"), iat + 300},
                          {QStringLiteral("refresh_token"), refresh},
                          {QStringLiteral("user"), JsonObject{{QStringLiteral("id"), user.id},
                                                              {QStringLiteral("aud"), "authenticated"},
                                                              {QStringLiteral("role"), "authenticated"},
                                                              {QStringLiteral("email"), user.email},
                                                              {QStringLiteral("is_anonymous"), false},
                                                              {QStringLiteral("identities"), JsonArray{identity}}}}};
    return LocalHttpsResponse::json(200, JsonWriter::write(body));
}

// Called with the lock held.
LocalHttpsResponse FakeRegistryServer::auth(const LocalHttpsRequest& request)
{
    const QByteArray path = request.path();
    const QByteArray query = request.target.mid(path.size());
    if (request.header("apikey") != _anonKey.toUtf8())
        return LocalHttpsResponse::json(401, R"({"message":"No API key found in request"})");
    if (path == "/auth/v1/logout") {
        ++_authCounts[QStringLiteral("logout")];
        if (_failAuth)
            return *_failAuth;
        LocalHttpsResponse done;
        done.status = 204;
        return done;
    }
    const JsonObject body = JsonReader::read(request.body).value.toObject();
    if (query == "?grant_type=id_token") {
        ++_authCounts[QStringLiteral("id_token")];
        if (_failAuth)
            return *_failAuth;
        const QStringList parts = body.value(QStringLiteral("id_token")).toString().split(QLatin1Char('.'));
        const std::optional<QByteArray> payload =
            parts.size() == 3 ? ByteCodecs::base64UrlDecode(parts[1], ByteCodecs::Padding::Unpadded) : std::nullopt;
        const JsonObject claims = payload ? JsonReader::read(*payload).value.toObject() : JsonObject();
        const QString subject = claims.value(QStringLiteral("sub")).toString();
        if (body.value(QStringLiteral("provider")).toString() != QLatin1String("google") || subject.isEmpty())
            return LocalHttpsResponse::json(400, R"({"error":"invalid_request"})");
        if (!_userIds.contains(subject))
            _userIds.insert(subject, SecureRandom::uuidV4());
        return session(AuthUser{_userIds.value(subject), subject, claims.value(QStringLiteral("email")).toString()});
    }
    if (query == "?grant_type=refresh_token") {
        ++_authCounts[QStringLiteral("refresh_token")];
        if (_failAuth)
            return *_failAuth;
        const QString token = body.value(QStringLiteral("refresh_token")).toString();
        if (!_refreshTokens.contains(token))
            return LocalHttpsResponse::json(400, R"({"error":"invalid_grant"})");
        const AuthUser user = _refreshTokens.take(token);  // rotated: one use each
        return session(user);
    }
    return LocalHttpsResponse::json(404, "{}");
}

void FakeRegistryServer::setPublicHolidays(int year, const JsonArray& holidays)
{
    std::lock_guard lock(_mutex);
    _holidays.insert(year, holidays);
}

void FakeRegistryServer::onPublicHolidays(std::function<LocalHttpsResponse(int year)> handler)
{
    std::lock_guard lock(_mutex);
    _holidayHandler = std::move(handler);
}

int FakeRegistryServer::publicHolidaysCount() const
{
    std::lock_guard lock(_mutex);
    return _holidayCount;
}

JsonArray FakeRegistryServer::indiaPublicHolidays(int year)
{
    const QString y = QString::number(year).rightJustified(4, QLatin1Char('0'));
    auto holiday = [&](const char* monthDay, const char* name) {
        return JsonObject{{QStringLiteral("date"), y + QLatin1Char('-') + QLatin1String(monthDay)},
                          {QStringLiteral("localName"), name},
                          {QStringLiteral("name"), name},
                          {QStringLiteral("countryCode"), "IN"},
                          {QStringLiteral("fixed"), true},
                          {QStringLiteral("global"), true},
                          {QStringLiteral("counties"), nullptr},
                          {QStringLiteral("launchYear"), nullptr},
                          {QStringLiteral("types"), JsonArray{"Public"}}};
    };
    return JsonArray{holiday("01-26", "Republic Day"), holiday("08-15", "Independence Day"),
                     holiday("10-02", "Gandhi Jayanti"), holiday("12-25", "Christmas Day")};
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
        time = now();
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
        time = now();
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
        std::unique_lock lock(_mutex);
        if (path == "/auth/v1/.well-known/jwks.json" && request.method == "GET") {
            ++_jwksCount;
            if (_failAll)
                return *_failAll;
            return LocalHttpsResponse::json(200, _signer.jwks());
        }
        if (path.startsWith("/auth/v1/") && path != "/auth/v1/.well-known/jwks.json" && request.method == "POST") {
            LocalHttpsResponse response = auth(request);
            const std::function<void()> observer = _authObserver;
            lock.unlock();
            if (observer)
                observer();
            return response;
        }
        static const QByteArray holidaysPrefix = "/api/v3/PublicHolidays/";
        if (path.startsWith(holidaysPrefix) && request.method == "GET") {
            ++_holidayCount;
            const QList<QByteArray> parts = path.mid(holidaysPrefix.size()).split('/');
            bool yearOk = false;
            const int year = parts.value(0).toInt(&yearOk);
            if (parts.size() != 2 || parts[0].size() != 4 || !yearOk || parts[1] != "IN")
                return LocalHttpsResponse::json(404, "{}");
            if (_failAll)
                return *_failAll;
            if (_holidayHandler) {
                std::function<LocalHttpsResponse(int)> handler = _holidayHandler;
                lock.unlock();
                return handler(year);
            }
            if (!_holidays.contains(year))
                return LocalHttpsResponse::json(404, "{}");
            return LocalHttpsResponse::json(200, JsonWriter::write(_holidays.value(year)));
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
