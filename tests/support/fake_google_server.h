#pragma once

#include "runtime/clock.h"
#include "support/local_https_server.h"
#include "support/test_jwt_signer.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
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
//    for offline access, a refresh token; 400 "invalid_grant" otherwise.
// The signed-in account, what is granted and any failure can be set. Any thread.
class FakeGoogleServer {
public:
    static constexpr const char* ClientId = "test-client.apps.googleusercontent.com";
    static constexpr const char* Issuer = "https://accounts.google.com";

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
    LocalHttpsServer _server;  // last: it starts answering once everything above exists
};
