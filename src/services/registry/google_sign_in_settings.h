#pragma once

#include "services/registry/registry_loopback_listener.h"

#include <QString>
#include <QUrl>
#include <chrono>

// Where and how the registry's Google sign-in runs. The client id is a build
// setting (SupabaseConfig::googleClientId); the endpoints are Google's published
// ones for installed applications, replaced only by tests.
struct GoogleSignInSettings {
    static constexpr const char* DriveAppDataScope = "https://www.googleapis.com/auth/drive.appdata";

    QString clientId;
    QUrl authorizationEndpoint{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")};
    QUrl tokenEndpoint{QStringLiteral("https://oauth2.googleapis.com/token")};
    QString issuer = QStringLiteral("https://accounts.google.com");
    quint16 loopbackPort = RegistryLoopbackListener::DefaultPort;
    std::chrono::milliseconds callbackWait = RegistryLoopbackListener::DefaultWait;
};
