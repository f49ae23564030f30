#pragma once

#include <QString>
#include <QUrl>
#include <chrono>

// The desktop OAuth client of Drive's installed-program sign-in (GoogleDriveDesktopOAuth): its
// identifier and secret, fixed when the program is built and empty by default, Google's two
// endpoints and the wait for each browser callback.
struct GoogleOAuthConfig {
    QString clientId;
    QString clientSecret;
    QUrl authorizationEndpoint{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")};
    QUrl tokenEndpoint{QStringLiteral("https://oauth2.googleapis.com/token")};
    std::chrono::milliseconds callbackWait{240'000};
    // Both the identifier and the secret are non-empty after trimming.
    bool hasDesktopClient() const;
};
