/*
 * Turns a browser consent into Drive tokens and later renews the access token from what was
 * stored. connectInteractive goes from the loopback listener to the browser to the token endpoint,
 * then writes the refresh token and the e-mail to secure storage. refreshAccessToken,
 * hasStoredConsent and storedAccountEmail read those two entries, so a refresh needs an earlier
 * successful connect. clearStoredConsent removes both and is also reached from a refresh refused
 * with invalid_grant. Both token answers are parsed by jsonObject and dated by lifetimeSeconds.
 */
#include "services/drive/google_drive_desktop_oauth.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/registry/external_url_launcher.h"
#include "services/registry/registry_http_request.h"
#include "services/registry/registry_loopback_listener.h"
#include "services/security/crypto_primitives.h"
#include "services/security/serialized_secure_storage.h"

#include <QUrlQuery>

namespace {
const QString DriveAppDataScope = QStringLiteral("https://www.googleapis.com/auth/drive.appdata");

QString unpadded(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

// A body that is not JSON, or whose top level is not an object, counts as none, so callers can
// look up members without a type check of their own.
std::optional<JsonObject> jsonObject(const QByteArray& body)
{
    const JsonReader::Result parsed = JsonReader::read(body);
    if (!parsed.ok() || !parsed.value.isObject())
        return std::nullopt;
    return parsed.value.toObject();
}
}  // namespace

GoogleDriveDesktopOAuth::GoogleDriveDesktopOAuth(GoogleOAuthConfig config, SerializedSecureStorage& storage,
                                                 PostForm postForm, ExternalUrlLauncher& browser, const Clock& clock)
    : _config(std::move(config)), _storage(storage), _postForm(std::move(postForm)), _browser(browser), _clock(clock)
{
}

std::int64_t GoogleDriveDesktopOAuth::lifetimeSeconds(const JsonValue& expiresIn)
{
    // The margin makes the token count as expired before the server drops it: 3599 becomes 3299
    // and 301 becomes 1, while 300 stays 300, since subtracting there would leave nothing.
    const std::int64_t seconds = expiresIn.isInteger() ? expiresIn.toInteger() : 3600;
    return seconds > 300 ? seconds - 300 : seconds;
}

std::optional<QString> GoogleDriveDesktopOAuth::emailFromIdToken(const QString& idToken)
{
    const QStringList parts = idToken.split(QLatin1Char('.'));
    // A signed JWT is header, payload and signature joined by dots; the claims are in the middle
    // part.
    if (parts.size() != 3)
        return std::nullopt;
    QString payload = parts[1];
    // JWT parts carry no padding, but the decoder is asked for padded input: a payload of 10
    // characters gets two '=' to reach 12.
    while (payload.size() % 4 != 0)
        payload.append(QLatin1Char('='));
    const std::optional<QByteArray> bytes = ByteCodecs::base64UrlDecode(payload, ByteCodecs::Padding::Padded);
    if (!bytes)
        return std::nullopt;
    const std::optional<JsonObject> claims = jsonObject(*bytes);
    if (!claims)
        return std::nullopt;
    const QString* email = claims->value(QStringLiteral("email")).stringPtr();
    if (!email)
        return std::nullopt;
    return *email;
}

std::optional<DesktopDriveToken> GoogleDriveDesktopOAuth::connectInteractive()
{
    if (!hasDesktopClient())
        return std::nullopt;
    try {
        // 32 random bytes encode to 43 characters, the shortest verifier PKCE allows. The
        // challenge below hashes the encoded text, not the raw bytes, because the server hashes
        // the text it receives.
        const QString verifier = unpadded(SecureRandom::bytes(32));
        const QString challenge = unpadded(CryptoPrimitives::sha256(verifier.toLatin1()));
        const QString state = unpadded(SecureRandom::bytes(16));
        // The listener exists before the browser opens, because the authorization address must
        // already contain its redirect URI.
        RegistryLoopbackListener listener(0, _config.callbackWait);
        listener.setCallback(QStringLiteral("/oauth2cb"), QByteArrayLiteral("<h3>Halvyra connected. You can close this tab.</h3>"));
        const QString redirect = listener.redirectUri();
        QUrlQuery query;
        // Offline access together with the consent prompt makes Google issue a refresh token even
        // to an account that agreed before; without one the connect ends as nothing further down.
        const QList<QPair<QString, QString>> parameters = {
            {QStringLiteral("client_id"), _config.clientId},
            {QStringLiteral("redirect_uri"), redirect},
            {QStringLiteral("response_type"), QStringLiteral("code")},
            {QStringLiteral("scope"), QStringLiteral("openid email ") + DriveAppDataScope},
            {QStringLiteral("access_type"), QStringLiteral("offline")},
            {QStringLiteral("prompt"), QStringLiteral("consent")},
            {QStringLiteral("code_challenge"), challenge},
            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
            {QStringLiteral("state"), state}};
        // QUrlQuery expects values that are already percent-encoded and would leave a '+' as it
        // is, which a server reads as a space.
        for (const auto& [key, value] : parameters)
            query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
        QUrl authorization = _config.authorizationEndpoint;
        authorization.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
        if (!_browser.openExternal(authorization))
            return std::nullopt;
        const std::optional<RegistryLoopbackListener::Callback> callback = listener.awaitCallback(authorization, state);
        listener.close();
        // A missing callback, an error such as a declined consent, and an empty code all end the
        // attempt before the token endpoint is asked.
        if (!callback || !callback->error.isEmpty() || callback->code.isEmpty())
            return std::nullopt;
        // The endpoint compares the verifier with the challenge sent earlier, and the redirect URI
        // must be the same string as in the authorization request.
        const RegistryHttpResponse answer = _postForm(_config.tokenEndpoint, {{QStringLiteral("client_id"), _config.clientId},
                                                                              {QStringLiteral("client_secret"), _config.clientSecret},
                                                                              {QStringLiteral("code"), callback->code},
                                                                              {QStringLiteral("code_verifier"), verifier},
                                                                              {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                                                              {QStringLiteral("redirect_uri"), redirect}});
        if (answer.status != 200)
            return std::nullopt;
        const std::optional<JsonObject> body = jsonObject(answer.body);
        if (!body)
            return std::nullopt;
        const QString* access = body->value(QStringLiteral("access_token")).stringPtr();
        const QString* refresh = body->value(QStringLiteral("refresh_token")).stringPtr();
        // Both tokens are required before anything is written, so an incomplete answer leaves an
        // earlier stored consent untouched.
        if (!access || !refresh)
            return std::nullopt;
        std::optional<QString> email;
        // The e-mail is optional: an absent or unreadable ID token still gives a connected result,
        // just without an address.
        if (const QString* idToken = body->value(QStringLiteral("id_token")).stringPtr())
            email = emailFromIdToken(*idToken);
        _storage.write(QLatin1String(RefreshTokenKey), *refresh);
        if (email && !email->isEmpty())
            _storage.write(QLatin1String(AccountEmailKey), *email);
        HV_DEBUG("[GoogleDriveDesktopOAuth] ", QStringLiteral("Desktop consent stored."));
        return DesktopDriveToken{*access,
                                 _clock.now().plusSeconds(lifetimeSeconds(body->value(QStringLiteral("expires_in")))),
                                 email};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<DesktopDriveToken> GoogleDriveDesktopOAuth::refreshAccessToken()
{
    if (!hasDesktopClient())
        return std::nullopt;
    // Read ahead of the try block, so an error of the secure storage reaches the caller while a
    // failed request does not.
    const QString refresh = _storage.read(QLatin1String(RefreshTokenKey)).value_or(QString());
    if (refresh.isEmpty())
        return std::nullopt;
    try {
        const RegistryHttpResponse answer = _postForm(_config.tokenEndpoint, {{QStringLiteral("client_id"), _config.clientId},
                                                                              {QStringLiteral("client_secret"), _config.clientSecret},
                                                                              {QStringLiteral("refresh_token"), refresh},
                                                                              {QStringLiteral("grant_type"), QStringLiteral("refresh_token")}});
        if (answer.status != 200) {
            // invalid_grant means the refresh token is expired or revoked and cannot work again,
            // so it is dropped and hasStoredConsent turns false. Other refusals, such as a 503,
            // keep it for a later attempt.
            if (answer.body.contains("invalid_grant"))
                clearStoredConsent();
            return std::nullopt;
        }
        const std::optional<JsonObject> body = jsonObject(answer.body);
        const QString* access = body ? body->value(QStringLiteral("access_token")).stringPtr() : nullptr;
        if (!access || access->isEmpty())
            return std::nullopt;
        // The refresh answer is not searched for an ID token; the address comes from the entry
        // written at consent.
        return DesktopDriveToken{*access,
                                 _clock.now().plusSeconds(lifetimeSeconds(body->value(QStringLiteral("expires_in")))),
                                 storedAccountEmail()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool GoogleDriveDesktopOAuth::hasStoredConsent() const
{
    return !_storage.read(QLatin1String(RefreshTokenKey)).value_or(QString()).isEmpty();
}

std::optional<QString> GoogleDriveDesktopOAuth::storedAccountEmail() const
{
    return _storage.read(QLatin1String(AccountEmailKey));
}

void GoogleDriveDesktopOAuth::clearStoredConsent()
{
    _storage.remove(QLatin1String(RefreshTokenKey));
    _storage.remove(QLatin1String(AccountEmailKey));
}
