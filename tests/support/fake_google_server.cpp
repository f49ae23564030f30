#include "support/fake_google_server.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/security/crypto_primitives.h"
#include "support/test_certificate_authority.h"

#include <QUrlQuery>

namespace {
// Unpadded because PKCE compares challenges in that form, and because the result goes into codes
// and tokens: 24 random bytes become 32 characters with no "=".
QString unpadded(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

// One answer for an unknown or used code, a wrong verifier, a wrong client and an unknown refresh
// token, so a client sees the same error in each case.
LocalHttpsResponse invalidGrant()
{
    return LocalHttpsResponse::json(400, R"({"error":"invalid_grant"})");
}
}  // namespace

// The handler captures this, so the object must stay at its address while the server can still
// call it.
FakeGoogleServer::FakeGoogleServer()
    : _server(TestCertificateAuthority::shared(), [this](const LocalHttpsRequest& request) { return answer(request); })
{
}

FakeGoogleServer::FakeGoogleServer(const TestCertificateAuthority& authority, quint16 port)
    : _server(authority, [this](const LocalHttpsRequest& request) { return answer(request); }, port)
{
}

// Keeps the pointer, not a copy: the clock must outlive its use here or be replaced with nullptr
// first. Once a clock is set, nowSeconds() no longer uses the value given to setIssuedAt().
void FakeGoogleServer::setClock(const Clock* clock)
{
    std::lock_guard lock(_mutex);
    _clock = clock;
}

QUrl FakeGoogleServer::authorizationEndpoint() const
{
    return QUrl(_server.origin() + QStringLiteral("/o/oauth2/v2/auth"));
}

QUrl FakeGoogleServer::tokenEndpoint() const
{
    return QUrl(_server.origin() + QStringLiteral("/token"));
}

// Read when a code is exchanged, not when it is handed out, so a change between the two steps
// decides whose tokens are issued. Tokens already issued keep the account stored with them.
void FakeGoogleServer::setAccount(const QString& subject, const QString& email)
{
    std::lock_guard lock(_mutex);
    _subject = subject;
    _email = email;
}

void FakeGoogleServer::setUserRefuses(bool refuses)
{
    std::lock_guard lock(_mutex);
    _refuses = refuses;
}

void FakeGoogleServer::setOmitRefreshToken(bool omit)
{
    std::lock_guard lock(_mutex);
    _omitRefresh = omit;
}

// Applied at the code exchange. The reduced list is stored with the refresh token, so later
// refreshes repeat it even if this setting has changed since.
void FakeGoogleServer::setWithheldScopes(const QStringList& scopes)
{
    std::lock_guard lock(_mutex);
    _withheld = scopes;
}

// The response is given to every token request, refreshes included, until std::nullopt is set.
void FakeGoogleServer::failToken(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failToken = std::move(response);
}

// Sets the ID token's "iat" while no clock is set. Access token expiry does not follow it.
void FakeGoogleServer::setIssuedAt(std::int64_t seconds)
{
    std::lock_guard lock(_mutex);
    _issuedAt = seconds;
}

int FakeGoogleServer::authorizationCount() const
{
    std::lock_guard lock(_mutex);
    return _authorizations;
}

int FakeGoogleServer::tokenCount() const
{
    std::lock_guard lock(_mutex);
    return _tokens;
}

QList<QPair<QString, QString>> FakeGoogleServer::lastAuthorizationQuery() const
{
    std::lock_guard lock(_mutex);
    return _lastQuery;
}

// Takes no lock itself; authorize() and token() each take the mutex.
LocalHttpsResponse FakeGoogleServer::answer(const LocalHttpsRequest& request)
{
    // The request target holds only path and query, so the origin is put in front to get a full
    // URL that QUrl can split.
    const QUrl url(_server.origin() + QString::fromUtf8(request.target));
    if (request.method == "GET" && url.path() == QLatin1String("/o/oauth2/v2/auth"))
        return authorize(url);
    if (request.method == "POST" && url.path() == QLatin1String("/token"))
        return token(request.body);
    return LocalHttpsResponse::json(404, "{}");
}

LocalHttpsResponse FakeGoogleServer::authorize(const QUrl& url)
{
    const QUrlQuery query(url);
    auto item = [&](const char* name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    std::lock_guard lock(_mutex);
    // Counted and recorded before validation, so a rejected request also shows up in
    // authorizationCount() and lastAuthorizationQuery().
    ++_authorizations;
    _lastQuery = query.queryItems(QUrl::FullyDecoded);
    const QUrl redirect(item("redirect_uri"));
    if ((item("client_id") != QLatin1String(ClientId) && item("client_id") != QLatin1String(DesktopClientId))
        || item("response_type") != QLatin1String("code")
        || item("code_challenge_method") != QLatin1String("S256") || item("code_challenge").size() != 43
        || item("state").isEmpty() || redirect.scheme() != QLatin1String("http") || redirect.host() != QLatin1String("127.0.0.1"))
        return LocalHttpsResponse::json(400, R"({"error":"invalid_request"})");
    QUrlQuery back;
    // A refusal is still a redirect with the state, so the client learns of it through its own
    // callback; no code is stored.
    if (_refuses) {
        back.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
    } else {
        const QString code = QStringLiteral("4/") + unpadded(SecureRandom::bytes(24));
        // Everything the exchange must check or grant later is kept with the code: the redirect
        // URI, the challenge, the requested scopes and whether offline access was asked for.
        Grant grant{redirect.toString(), item("code_challenge"), item("scope").split(QLatin1Char(' '), Qt::SkipEmptyParts),
                    item("access_type") == QLatin1String("offline")};
        _codes.insert(code, grant);
        // QUrlQuery expects values that are already percent-encoded, so the "/" in the code
        // travels as "%2F".
        back.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(code)));
    }
    // Encoded so that the client gets back exactly what it sent: a state of "a+b" goes out as
    // "a%2Bb", where a bare "+" could be read as a space.
    back.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(item("state"))));
    QUrl target = redirect;
    target.setQuery(back.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return LocalHttpsResponse::redirect(302, target.toEncoded());
}

// Time for the ID token's claims. The caller holds the mutex.
std::int64_t FakeGoogleServer::nowSeconds() const
{
    return _clock ? _clock->now().seconds() : _issuedAt;
}

// The secretGiven flag separates a missing secret from one that was sent: the desktop client is
// refused when the field is absent, whatever secret is configured.
bool FakeGoogleServer::knownClient(const QString& id, const QString& secret, bool secretGiven) const
{
    if (id == QLatin1String(ClientId))
        return true;  // the registry's web sign-in: PKCE without a secret
    return id == QLatin1String(DesktopClientId) && secretGiven && secret == _desktopSecret;
}

// Called with the mutex held, since it writes to the access token map.
QString FakeGoogleServer::issueAccessToken(const QString& subject, const QString& email, const QStringList& scopes,
                                           const QString& clientId, std::int64_t now)
{
    (void)now;  // the ID token's time may be set; an access token lives from the real (or set) clock
    const QString token = QStringLiteral("ya29.") + unpadded(SecureRandom::bytes(24));
    // Expiry is fixed at issue: at second 1000 with a lifetime of 60 the token is stored with
    // 1060, and a later setExpiresIn() does not move it.
    const std::int64_t from = (_clock ? _clock : &Clock::system())->now().seconds();
    _accessTokens.insert(token, AccessGrant{subject, email, scopes, from + _expiresIn, clientId});
    return token;
}

LocalHttpsResponse FakeGoogleServer::token(const QByteArray& body)
{
    // Form bodies write a space as "+", which QUrlQuery leaves alone, so it is turned into "%20"
    // before parsing. A real plus arrives as "%2B" and is not touched.
    const QUrlQuery form(QString::fromUtf8(body).replace(QLatin1Char('+'), QStringLiteral("%20")));
    auto item = [&](const char* name) { return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    // Copied under the lock and called after it is released, so that a callback can call state()
    // or another method that takes the mutex.
    std::function<void()> changed;
    std::function<void(const QString&)> log;
    LocalHttpsResponse response;
    {
        std::lock_guard lock(_mutex);
        ++_tokens;
        changed = _stateChanged;
        log = _grantLog;
        // Returns before any code is looked up, so a code sent now can still be exchanged later.
        // The request is counted, but neither callback runs.
        if (_failToken)
            return *_failToken;
        if (item("grant_type") == QLatin1String("refresh_token")) {
            response = refresh(form);
        } else {
            // The refusal is the default; only an exchange that passes all the checks below
            // replaces it. Other grant types end here too.
            response = invalidGrant();
            const QString client = item("client_id");
            const auto found = _codes.find(item("code"));
            if (item("grant_type") == QLatin1String("authorization_code")
                && knownClient(client, item("client_secret"), form.hasQueryItem(QStringLiteral("client_secret")))
                && found != _codes.end()) {
                // Copied because erasing the entry invalidates the iterator.
                const Grant grant = *found;
                // Removed before the redirect URI and verifier are compared, so a wrong verifier
                // uses up the code as well. An unknown client does not get this far and leaves the
                // code in place.
                _codes.erase(found);  // one use only
                // The PKCE check: hashing the verifier must reproduce the challenge sent to the
                // authorization endpoint, and the redirect URI must match the one used there.
                if (item("redirect_uri") == grant.redirectUri
                    && unpadded(CryptoPrimitives::sha256(item("code_verifier").toLatin1())) == grant.challenge) {
                    QStringList granted;
                    for (const QString& scope : grant.scopes)
                        if (!_withheld.contains(scope))
                            granted.append(scope);
                    const std::int64_t issuedAt = nowSeconds();
                    // The audience is the client that made the exchange. The ID token always lasts
                    // 3600 seconds, independent of setExpiresIn().
                    const JsonObject claims{{QStringLiteral("iss"), Issuer},
                                            {QStringLiteral("aud"), client},
                                            {QStringLiteral("sub"), _subject},
                                            {QStringLiteral("email"), _email},
                                            {QStringLiteral("email_verified"), true},
                                            {QStringLiteral("iat"), issuedAt},
                                            {QStringLiteral("exp"), issuedAt + 3600}};
                    JsonObject reply{
                        {QStringLiteral("access_token"), issueAccessToken(_subject, _email, granted, client, issuedAt)},
                        {QStringLiteral("expires_in"), _expiresIn},
                        {QStringLiteral("scope"), granted.join(QLatin1Char(' '))},
                        {QStringLiteral("token_type"), "Bearer"},
                        {QStringLiteral("id_token"), _signer.sign(claims)}};
                    // Without offline access the reply simply has no "refresh_token" field, and
                    // setOmitRefreshToken() produces the same reply for an offline request.
                    if (grant.offline && !_omitRefresh) {
                        const QString refreshToken = QStringLiteral("1//") + unpadded(SecureRandom::bytes(24));
                        _refreshTokens.insert(refreshToken, RefreshGrant{_subject, _email, granted, client});
                        reply.insert(QStringLiteral("refresh_token"), refreshToken);
                    }
                    response = LocalHttpsResponse::json(200, JsonWriter::write(reply));
                }
            }
        }
    }
    // The body is parsed again only to give the log line its error name.
    const JsonObject answer = JsonReader::read(response.body).value.toObject();
    if (log) {
        const QString grantType = item("grant_type");
        log(response.status == 200 ? QStringLiteral("token grant %1").arg(grantType)
                                   : QStringLiteral("token grant %1 refused: %2")
                                         .arg(grantType, answer.value(QStringLiteral("error")).toString()));
    }
    // Refreshes count as a change too, because each one adds an access token to what state()
    // returns.
    if (changed && response.status == 200)
        changed();
    return response;
}

// Runs inside token() with the mutex already held, so it must not lock it again. The refresh token
// stays valid and is not replaced, and the reply carries neither a new one nor an ID token.
LocalHttpsResponse FakeGoogleServer::refresh(const QUrlQuery& form)
{
    auto item = [&](const char* name) { return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    const auto found = _refreshTokens.constFind(item("refresh_token"));
    // A refresh token works only for the client it was issued to, and that client must also pass
    // the same secret check as in the code exchange.
    if (found == _refreshTokens.cend() || found->clientId != item("client_id")
        || !knownClient(item("client_id"), item("client_secret"), form.hasQueryItem(QStringLiteral("client_secret"))))
        return invalidGrant();
    // Counts accepted refreshes only, while tokenCount() includes refused and forced failures.
    ++_refreshes;
    const RefreshGrant grant = *found;
    const JsonObject reply{
        {QStringLiteral("access_token"), issueAccessToken(grant.subject, grant.email, grant.scopes, grant.clientId, nowSeconds())},
        {QStringLiteral("expires_in"), _expiresIn},
        {QStringLiteral("scope"), grant.scopes.join(QLatin1Char(' '))},
        {QStringLiteral("token_type"), "Bearer"}};
    return LocalHttpsResponse::json(200, JsonWriter::write(reply));
}

void FakeGoogleServer::setDesktopClientSecret(const QString& secret)
{
    std::lock_guard lock(_mutex);
    _desktopSecret = secret;
}

void FakeGoogleServer::setExpiresIn(std::int64_t seconds)
{
    std::lock_guard lock(_mutex);
    _expiresIn = seconds;
}

// Access tokens already issued stay in the map and keep their own expiry; only new refreshes are
// refused.
void FakeGoogleServer::revokeRefreshTokens()
{
    std::function<void()> changed;
    {
        std::lock_guard lock(_mutex);
        _refreshTokens.clear();
        changed = _stateChanged;
    }
    if (changed)
        changed();
}

// Does not compare the expiry with a clock: an expired token is still returned, with its
// expiresAtSeconds.
std::optional<FakeGoogleServer::AccessGrant> FakeGoogleServer::accessGrant(const QString& accessToken) const
{
    std::lock_guard lock(_mutex);
    const auto found = _accessTokens.constFind(accessToken);
    if (found == _accessTokens.cend())
        return std::nullopt;
    return *found;
}

int FakeGoogleServer::refreshCount() const
{
    std::lock_guard lock(_mutex);
    return _refreshes;
}

// Holds both token maps keyed by token, in the layout restoreState() reads. Pending authorization
// codes are left out, so a sign-in caught between its two steps does not survive a save and
// restore.
JsonObject FakeGoogleServer::state() const
{
    std::lock_guard lock(_mutex);
    JsonObject refresh;
    for (auto it = _refreshTokens.cbegin(); it != _refreshTokens.cend(); ++it)
        refresh.insert(it.key(), JsonObject{{QStringLiteral("sub"), it->subject},
                                            {QStringLiteral("email"), it->email},
                                            {QStringLiteral("scope"), it->scopes.join(QLatin1Char(' '))},
                                            {QStringLiteral("client_id"), it->clientId}});
    const std::int64_t now = (_clock ? _clock : &Clock::system())->now().seconds();
    JsonObject access;
    for (auto it = _accessTokens.cbegin(); it != _accessTokens.cend(); ++it)
        if (it->expiresAtSeconds > now)
            access.insert(it.key(), JsonObject{{QStringLiteral("sub"), it->subject},
                                               {QStringLiteral("email"), it->email},
                                               {QStringLiteral("scope"), it->scopes.join(QLatin1Char(' '))},
                                               {QStringLiteral("client_id"), it->clientId},
                                               {QStringLiteral("exp"), it->expiresAtSeconds}});
    return JsonObject{{QStringLiteral("refresh_tokens"), refresh}, {QStringLiteral("access_tokens"), access}};
}

// Adds to the maps without clearing them; a token already present is overwritten. The state
// callback is not called, so loading does not trigger a save.
void FakeGoogleServer::restoreState(const JsonObject& state)
{
    std::lock_guard lock(_mutex);
    for (const auto& [token, value] : state.value(QStringLiteral("refresh_tokens")).toObject()) {
        const JsonObject row = value.toObject();
        _refreshTokens.insert(token, RefreshGrant{row.value(QStringLiteral("sub")).toString(),
                                                  row.value(QStringLiteral("email")).toString(),
                                                  row.value(QStringLiteral("scope")).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts),
                                                  row.value(QStringLiteral("client_id")).toString()});
    }
    for (const auto& [token, value] : state.value(QStringLiteral("access_tokens")).toObject()) {
        const JsonObject row = value.toObject();
        _accessTokens.insert(token, AccessGrant{row.value(QStringLiteral("sub")).toString(),
                                                row.value(QStringLiteral("email")).toString(),
                                                row.value(QStringLiteral("scope")).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts),
                                                row.value(QStringLiteral("exp")).toInteger(),
                                                row.value(QStringLiteral("client_id")).toString()});
    }
}

// Called after a successful token request and after revokeRefreshTokens(), on the thread that
// caused the change.
void FakeGoogleServer::onStateChanged(std::function<void()> callback)
{
    std::lock_guard lock(_mutex);
    _stateChanged = std::move(callback);
}

// Gets one line per token request, with the error name when refused, but not for answers forced by
// failToken(). The line names the grant type and contains no tokens.
void FakeGoogleServer::onGrant(std::function<void(const QString& line)> callback)
{
    std::lock_guard lock(_mutex);
    _grantLog = std::move(callback);
}
