#pragma once

#include "runtime/clock.h"
#include "runtime/json_value.h"
#include "support/local_https_server.h"
#include "support/test_jwt_signer.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <mutex>
#include <optional>

// Google's OAuth endpoints for installed applications, as a sign-in sees them, on a
// LocalHttpsServer:
//  - GET "/o/oauth2/v2/auth": checks the client id, "response_type" "code", an S256
//    challenge, a state and a loopback redirect, and sends the browser back to the
//    redirect address with a one-time code and the state (or with
//    "error=access_denied" when told the user refused); 400 for a request out of shape;
//  - POST "/token" (form): exchanges a code once, for the same client and redirect
//    and a verifier matching the challenge, for an access token, the granted scopes,
//    an ID token signed by the server's key ({iss, aud, sub, email, iat, exp}) and,
//    for offline access, a refresh token; 400 "invalid_grant" otherwise. The desktop
//    client (`DesktopClientId`, with its secret) is served beside the registry's; its
//    "refresh_token" grant gives a new access token for the scopes of the refresh
//    token, and "invalid_grant" for a refresh token it did not issue or revoked.
// Access tokens it issued are remembered with their account, scopes and expiry, so that
// the Drive stand-in can check a bearer (`accessGrant`). Refresh tokens can be kept
// across restarts (`state`, `restoreState`, `onStateChanged`).
// The signed-in account, what is granted and any failure can be set. Any thread.
class FakeGoogleServer {
public:
    static constexpr const char* ClientId = "test-client.apps.googleusercontent.com";
    static constexpr const char* Issuer = "https://accounts.google.com";

    static constexpr const char* DesktopClientId = "halvyra-desktop.apps.googleusercontent.com";
    static constexpr const char* DefaultDesktopClientSecret = "GOCSPX-standin-desktop-secret";

    // What an access token it issued grants.
    struct AccessGrant {
        QString subject;
        QString email;
        QStringList scopes;
        std::int64_t expiresAtSeconds = 0;
        QString clientId;
    };

    FakeGoogleServer();
    // On the authority and loopback port given (0: the system picks), as the registry
    // stand-in serves it.
    FakeGoogleServer(const TestCertificateAuthority& authority, quint16 port);

    QUrl authorizationEndpoint() const;
    QUrl tokenEndpoint() const;
    TestJwtSigner& signer() { return _signer; }

    // The account the user picks in the browser (default "104000000000000000001",
    // "doctor@clinic.example.in").
    void setAccount(const QString& subject, const QString& email);
    void setUserRefuses(bool refuses);
    // Offline access without a refresh token in the answer.
    void setOmitRefreshToken(bool omit);
    // Scopes granted are the requested ones less these.
    void setWithheldScopes(const QStringList& scopes);
    // Every token request gets this answer (std::nullopt restores the route).
    void failToken(std::optional<LocalHttpsResponse> response);
    // The ID token's seconds since 1970 for "iat" (exp is an hour later).
    void setIssuedAt(std::int64_t seconds);
    // ID tokens are issued at this clock's time instead (nullptr: the set seconds).
    // The clock outlives the server.
    void setClock(const Clock* clock);
    QString origin() const { return _server.origin(); }

    // The desktop client's secret (the stand-in keeps its own in its data folder).
    void setDesktopClientSecret(const QString& secret);
    // "expires_in" of the access tokens issued from now on (default 3599 seconds).
    void setExpiresIn(std::int64_t seconds);
    // Every refresh token issued so far answers "invalid_grant" from now on.
    void revokeRefreshTokens();
    // The grant of an access token this server issued, or none.
    std::optional<AccessGrant> accessGrant(const QString& accessToken) const;
    // Refresh grants answered (successfully) so far.
    int refreshCount() const;
    // The refresh tokens (and the access tokens, so that a restart keeps a running
    // program's token valid) as JSON, and back.
    JsonObject state() const;
    void restoreState(const JsonObject& state);
    // Called (on the server's thread, outside its lock) after a change of `state`, and with a
    // short line for each token grant ("authorization_code", "refresh_token", "invalid_grant").
    void onStateChanged(std::function<void()> callback);
    void onGrant(std::function<void(const QString& line)> callback);

    int authorizationCount() const;
    int tokenCount() const;
    // The query of the latest authorization request.
    QList<QPair<QString, QString>> lastAuthorizationQuery() const;

private:
    struct Grant {
        QString redirectUri;
        QString challenge;
        QStringList scopes;
        bool offline = false;
    };
    LocalHttpsResponse answer(const LocalHttpsRequest& request);
    LocalHttpsResponse authorize(const QUrl& url);
    LocalHttpsResponse token(const QByteArray& body);
    LocalHttpsResponse refresh(const QUrlQuery& form);
    // Issues an access token (under the lock).
    QString issueAccessToken(const QString& subject, const QString& email, const QStringList& scopes,
                             const QString& clientId, std::int64_t now);
    std::int64_t nowSeconds() const;
    bool knownClient(const QString& id, const QString& secret, bool secretGiven) const;
    struct RefreshGrant {
        QString subject;
        QString email;
        QStringList scopes;
        QString clientId;
    };

    TestJwtSigner _signer;
    mutable std::mutex _mutex;
    QString _subject = QStringLiteral("104000000000000000001");
    QString _email = QStringLiteral("doctor@clinic.example.in");
    bool _refuses = false;
    bool _omitRefresh = false;
    QStringList _withheld;
    std::optional<LocalHttpsResponse> _failToken;
    std::int64_t _issuedAt = 0;
    const Clock* _clock = nullptr;
    QHash<QString, Grant> _codes;
    int _authorizations = 0;
    int _tokens = 0;
    QList<QPair<QString, QString>> _lastQuery;
    QString _desktopSecret = QString::fromLatin1(DefaultDesktopClientSecret);
    std::int64_t _expiresIn = 3599;
    QHash<QString, AccessGrant> _accessTokens;
    QHash<QString, RefreshGrant> _refreshTokens;
    int _refreshes = 0;
    std::function<void()> _stateChanged;
    std::function<void(const QString&)> _grantLog;
    LocalHttpsServer _server;  // last: it starts answering once everything above exists
};
