/*
 * Runs a Google sign-in through the system browser and returns the resulting tokens and account
 * identity. authorize() makes the one-time secrets, starts the loopback listener, opens the
 * browser and blocks until the callback arrives; exchange() then trades the code for tokens and
 * reads the ID token's claims. The verifier and redirect URI used for the request must be the same
 * ones passed to the exchange. The factory at the end normalises the client id before a port is
 * built.
 */
#include "services/registry/windows_google_supabase_ceremony_port.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/registry/external_url_launcher.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/secure_gotrue_async_storage.h"
#include "services/security/crypto_primitives.h"

#include <QUrlQuery>

namespace {
// Serves as the HTTP body limit and again as a bound when the reply and the ID token payload are
// decoded.
constexpr qsizetype kMaxTokenReply = 16'384;

QString unpadded(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

// application/x-www-form-urlencoded, every byte outside the unreserved set escaped.
QByteArray form(const QList<QPair<QString, QString>>& fields)
{
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        // Names and values are escaped separately, so an "&" or "=" inside a value can't be taken
        // for a separator.
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// Treats a missing, non-string or empty member alike, and the error doesn't say which member it
// was.
QString requiredText(const JsonObject& json, const char* name)
{
    const JsonValue& value = json.value(QLatin1String(name));
    if (!value.isString() || value.toString().isEmpty())
        throw FormatError(QStringLiteral("google_token_response"));
    return value.toString();
}

// Removes the stored verifier whatever way the sign-in ends.
struct VerifierSlot {
    std::shared_ptr<SecureGotrueAsyncStorage> storage;
    ~VerifierSlot()
    {
        // Without verifier storage nothing was saved, so there is nothing to remove.
        if (!storage)
            return;
        // An exception leaving a destructor would end the process, and this one may run while a
        // sign-in failure is already unwinding the stack.
        try {
            storage->removeItem(WindowsGoogleSupabaseCeremonyPort::verifierStorageKey());
        } catch (...) {
            // The next sign-in overwrites it.
        }
    }
};
}  // namespace

WindowsGoogleSupabaseCeremonyPort::WindowsGoogleSupabaseCeremonyPort(GoogleSignInSettings settings,
                                                                     std::shared_ptr<RegistryHttpClient> http,
                                                                     std::shared_ptr<ExternalUrlLauncher> browser,
                                                                     std::shared_ptr<SecureGotrueAsyncStorage> verifierStorage)
    : _settings(std::move(settings)), _http(std::move(http)), _browser(std::move(browser)), _verifierStorage(std::move(verifierStorage))
{
}

QString WindowsGoogleSupabaseCeremonyPort::codeChallenge(const QString& verifier)
{
    return unpadded(CryptoPrimitives::sha256(verifier.toLatin1()));
}

// Every failure leaves as an exception, so a returned grant means that both the browser step and
// the exchange succeeded.
GoogleSignInGrant WindowsGoogleSupabaseCeremonyPort::authorize(bool requestDriveAccess)
{
    // 32 random bytes become 43 base64url characters, the shortest verifier PKCE permits; using
    // fewer bytes would break that minimum.
    const QString verifier = unpadded(SecureRandom::bytes(32));
    const QString state = unpadded(SecureRandom::bytes(16));
    // Created before the query because its redirect URI goes into it, and kept in scope until the
    // exchange has used the same URI.
    RegistryLoopbackListener listener(_settings.loopbackPort, _settings.callbackWait);

    QStringList scopes{QStringLiteral("openid"), QStringLiteral("email"), QStringLiteral("profile")};
    if (requestDriveAccess)
        scopes.append(QLatin1String(GoogleSignInSettings::DriveAppDataScope));
    QUrlQuery query;
    query.setQueryItems({{QStringLiteral("client_id"), _settings.clientId},
                         {QStringLiteral("redirect_uri"), listener.redirectUri()},
                         {QStringLiteral("response_type"), QStringLiteral("code")},
                         {QStringLiteral("scope"), scopes.join(QLatin1Char(' '))},
                         {QStringLiteral("code_challenge"), codeChallenge(verifier)},
                         {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                         {QStringLiteral("state"), state}});
    if (requestDriveAccess) {
        // A refresh token is only granted for offline access with fresh consent.
        query.addQueryItem(QStringLiteral("access_type"), QStringLiteral("offline"));
        // Added only on the Drive path; the other path shows the account chooser and asks for no
        // offline access.
        query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("consent"));
    } else {
        query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("select_account"));
    }
    QUrl authorization = _settings.authorizationEndpoint;
    // Items are taken fully decoded and escaped once by form(), which avoids double escaping:
    // "openid email" becomes "openid%20email", and "://" in the redirect URI becomes "%3A%2F%2F".
    authorization.setQuery(QString::fromLatin1(form(query.queryItems(QUrl::FullyDecoded))));

    // Declared before the verifier is stored, so an exception from setItem() or any later step
    // still triggers the removal.
    VerifierSlot slot{_verifierStorage};
    if (_verifierStorage)
        _verifierStorage->setItem(verifierStorageKey(), verifier);
    // The browser is given the listener's start URL; the Google URL goes to awaitCallback() along
    // with the expected state.
    if (!_browser || !_browser->openExternal(listener.startUrl()))
        throw RegistryTransportFailure(QStringLiteral("browser_unavailable"));
    const std::optional<RegistryLoopbackListener::Callback> callback = listener.awaitCallback(authorization, state);
    if (!callback)
        throw RegistryTransportFailure(QStringLiteral("sign_in_callback_timeout"));
    // An error takes precedence even if a code came with it, and a callback with neither is
    // rejected the same way.
    if (!callback->error.isEmpty() || callback->code.isEmpty())
        throw RegistryAuthRejected(RegistryAuthRejected::Reason::callbackRejected);
    // Uses the local verifier, not the stored copy, so the exchange also works when no verifier
    // storage was supplied.
    return exchange(callback->code, verifier, listener.redirectUri());
}

GoogleSignInGrant WindowsGoogleSupabaseCeremonyPort::exchange(const QString& code, const QString& verifier,
                                                              const QString& redirectUri) const
{
    RegistryHttpRequest request;
    // The code, verifier and redirect URI must belong to one authorization request, or Google
    // refuses the exchange.
    request.url = _settings.tokenEndpoint;
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    request.body = form({{QStringLiteral("client_id"), _settings.clientId},
                         {QStringLiteral("code"), code},
                         {QStringLiteral("code_verifier"), verifier},
                         {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                         {QStringLiteral("redirect_uri"), redirectUri}});
    request.maxResponseBytes = kMaxTokenReply;
    request.limitCode = "google_token_response_too_large";
    const RegistryHttpResponse response = _http->send(request);
    // The status becomes part of the failure code, so a 400 reads "google_token_http_status_400";
    // the body of a refused exchange isn't parsed.
    if (response.status != 200)
        throw RegistryTransportFailure(QStringLiteral("google_token_http_status_") + QString::number(response.status));
    const JsonObject reply = RegistryBoundedJson::decodeObject(response.body, kMaxTokenReply, 8, kMaxTokenReply, 512);

    GoogleSignInGrant grant;
    grant.accessToken = requiredText(reply, "access_token");
    // A missing ID token is reported as an account problem, whereas a missing access token above
    // is a malformed reply.
    const JsonValue& idToken = reply.value(QStringLiteral("id_token"));
    if (!idToken.isString() || idToken.toString().isEmpty())
        throw RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountRequired);
    grant.idToken = idToken.toString();
    // Neither value is required here: Google sends no refresh token without offline access, so
    // callers must be ready for an empty one.
    grant.refreshToken = reply.value(QStringLiteral("refresh_token")).toString();
    grant.grantedScopes = reply.value(QStringLiteral("scope")).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);

    // The ID token came straight from the token endpoint over verified TLS, in answer
    // to this exchange: its claims are read, and the registry checks its signature.
    const QStringList parts = grant.idToken.split(QLatin1Char('.'));
    // A JWT has three dot-separated parts with the claims in the middle. Checking the count first
    // keeps parts[1] in range, and a wrong count fails just like undecodable base64url.
    const std::optional<QByteArray> payload =
        parts.size() == 3 ? ByteCodecs::base64UrlDecode(parts[1], ByteCodecs::Padding::Unpadded) : std::nullopt;
    if (!payload)
        throw FormatError(QStringLiteral("google_id_token"));
    const JsonObject claims = RegistryBoundedJson::decodeObject(*payload, kMaxTokenReply, 8, kMaxTokenReply, 512);
    grant.issuer = claims.value(QStringLiteral("iss")).toString();
    if (grant.issuer != _settings.issuer && QStringLiteral("https://") + grant.issuer != _settings.issuer)
        throw FormatError(QStringLiteral("google_id_token_issuer"));
    if (claims.value(QStringLiteral("aud")).toString() != _settings.clientId)
        throw FormatError(QStringLiteral("google_id_token_audience"));
    // Stores the configured spelling, so later comparisons of the issuer see one form whichever
    // was sent.
    grant.issuer = _settings.issuer;
    grant.subject = claims.value(QStringLiteral("sub")).toString();
    // A subject with surrounding whitespace is refused, not trimmed, because changing it would
    // yield a different account identifier.
    if (grant.subject.isEmpty() || TextUtils::trim(grant.subject) != grant.subject)
        throw RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountRequired);
    grant.email = claims.value(QStringLiteral("email")).toString();
    return grant;
}

std::shared_ptr<WindowsGoogleSupabaseCeremonyPort> createPlatformGoogleSupabaseAuthGateway(
    GoogleSignInSettings settings, std::shared_ptr<RegistryHttpClient> http, std::shared_ptr<ExternalUrlLauncher> browser,
    std::shared_ptr<SecureGotrueAsyncStorage> verifierStorage)
{
    // Trimmed before the port takes the settings, so the request, the exchange and the audience
    // check all compare the same client id.
    settings.clientId = TextUtils::trim(settings.clientId);
    if (settings.clientId.isEmpty())
        throw RegistryAuthUnavailable(RegistryAuthUnavailable::noClientIdMessage());
    return std::make_shared<WindowsGoogleSupabaseCeremonyPort>(std::move(settings), std::move(http), std::move(browser),
                                                               std::move(verifierStorage));
}
