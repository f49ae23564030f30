#include "support/fake_google_server.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/security/crypto_primitives.h"
#include "support/test_certificate_authority.h"

#include <QUrlQuery>

namespace {
QString unpadded(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

LocalHttpsResponse invalidGrant()
{
    return LocalHttpsResponse::json(400, R"({"error":"invalid_grant"})");
}
}  // namespace

FakeGoogleServer::FakeGoogleServer()
    : _server(TestCertificateAuthority::shared(), [this](const LocalHttpsRequest& request) { return answer(request); })
{
}

FakeGoogleServer::FakeGoogleServer(const TestCertificateAuthority& authority, quint16 port)
    : _server(authority, [this](const LocalHttpsRequest& request) { return answer(request); }, port)
{
}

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

void FakeGoogleServer::setWithheldScopes(const QStringList& scopes)
{
    std::lock_guard lock(_mutex);
    _withheld = scopes;
}

void FakeGoogleServer::failToken(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failToken = std::move(response);
}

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

LocalHttpsResponse FakeGoogleServer::answer(const LocalHttpsRequest& request)
{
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
    ++_authorizations;
    _lastQuery = query.queryItems(QUrl::FullyDecoded);
    const QUrl redirect(item("redirect_uri"));
    if (item("client_id") != QLatin1String(ClientId) || item("response_type") != QLatin1String("code")
        || item("code_challenge_method") != QLatin1String("S256") || item("code_challenge").size() != 43
        || item("state").isEmpty() || redirect.scheme() != QLatin1String("http") || redirect.host() != QLatin1String("127.0.0.1"))
        return LocalHttpsResponse::json(400, R"({"error":"invalid_request"})");
    QUrlQuery back;
    if (_refuses) {
        back.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
    } else {
        const QString code = QStringLiteral("4/") + unpadded(SecureRandom::bytes(24));
        Grant grant{redirect.toString(), item("code_challenge"), item("scope").split(QLatin1Char(' '), Qt::SkipEmptyParts),
                    item("access_type") == QLatin1String("offline")};
        _codes.insert(code, grant);
        back.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(code)));
    }
    back.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(item("state"))));
    QUrl target = redirect;
    target.setQuery(back.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return LocalHttpsResponse::redirect(302, target.toEncoded());
}

LocalHttpsResponse FakeGoogleServer::token(const QByteArray& body)
{
    const QUrlQuery form(QString::fromUtf8(body).replace(QLatin1Char('+'), QStringLiteral("%20")));
    auto item = [&](const char* name) { return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    std::lock_guard lock(_mutex);
    ++_tokens;
    if (_failToken)
        return *_failToken;
    if (item("grant_type") != QLatin1String("authorization_code") || item("client_id") != QLatin1String(ClientId))
        return invalidGrant();
    const auto found = _codes.find(item("code"));
    if (found == _codes.end())
        return invalidGrant();
    const Grant grant = *found;
    _codes.erase(found);  // one use only
    if (item("redirect_uri") != grant.redirectUri
        || unpadded(CryptoPrimitives::sha256(item("code_verifier").toLatin1())) != grant.challenge)
        return invalidGrant();
    QStringList granted;
    for (const QString& scope : grant.scopes)
        if (!_withheld.contains(scope))
            granted.append(scope);
    const std::int64_t issuedAt = _clock ? _clock->now().seconds() : _issuedAt;
    const JsonObject claims{{QStringLiteral("iss"), Issuer},
                            {QStringLiteral("aud"), ClientId},
                            {QStringLiteral("sub"), _subject},
                            {QStringLiteral("email"), _email},
                            {QStringLiteral("email_verified"), true},
                            {QStringLiteral("iat"), issuedAt},
                            {QStringLiteral("exp"), issuedAt + 3600}};
    JsonObject reply{{QStringLiteral("access_token"), QStringLiteral("ya29.") + unpadded(SecureRandom::bytes(24))},
                     {QStringLiteral("expires_in"), 3599},
                     {QStringLiteral("scope"), granted.join(QLatin1Char(' '))},
                     {QStringLiteral("token_type"), "Bearer"},
                     {QStringLiteral("id_token"), _signer.sign(claims)}};
    if (grant.offline && !_omitRefresh)
        reply.insert(QStringLiteral("refresh_token"), QStringLiteral("1//") + unpadded(SecureRandom::bytes(24)));
    return LocalHttpsResponse::json(200, JsonWriter::write(reply));
}
