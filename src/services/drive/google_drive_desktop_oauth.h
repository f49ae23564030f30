#pragma once

#include "services/drive/desktop_drive_token.h"
#include "services/drive/google_oauth_config.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

class Clock;
class ExternalUrlLauncher;
class SerializedSecureStorage;
struct RegistryHttpResponse;

// Google's sign-in for an installed program, for Drive only: the authorization-code flow with
// PKCE answered on a one-time listener on 127.0.0.1 ("/oauth2cb"), asking for offline access so
// that the refresh token (kept in secure storage with the account's e-mail) renews the access
// token without a browser. Inactive without a desktop client (id and secret). Every failure
// ends as nothing; only the secure storage's errors pass on. Blocking: never on the UI thread.
class GoogleDriveDesktopOAuth {
public:
    static constexpr const char* RefreshTokenKey = "tessaro.drive.windows-refresh-token.v1";
    static constexpr const char* AccountEmailKey = "tessaro.drive.windows-account-email.v1";

    using PostForm = std::function<RegistryHttpResponse(const QUrl& url, const QList<QPair<QString, QString>>& form)>;

    GoogleDriveDesktopOAuth(GoogleOAuthConfig config, SerializedSecureStorage& storage, PostForm postForm,
                            ExternalUrlLauncher& browser, const Clock& clock);

    bool hasDesktopClient() const { return _config.hasDesktopClient(); }
    std::optional<DesktopDriveToken> connectInteractive();
    std::optional<DesktopDriveToken> refreshAccessToken();
    bool hasStoredConsent() const;
    std::optional<QString> storedAccountEmail() const;
    void clearStoredConsent();

    // The e-mail claim of an ID token's payload (its signature is not examined: the token comes
    // straight from the token endpoint over TLS, in answer to this client's own exchange).
    static std::optional<QString> emailFromIdToken(const QString& idToken);
    // expires_in (3,600 when not an integer) less 300 s when above 300 s.
    static std::int64_t lifetimeSeconds(const class JsonValue& expiresIn);

private:
    GoogleOAuthConfig _config;
    SerializedSecureStorage& _storage;
    PostForm _postForm;
    ExternalUrlLauncher& _browser;
    const Clock& _clock;
};
