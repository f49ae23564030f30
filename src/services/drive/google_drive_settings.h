#pragma once

#include <QString>

// Google Drive's settings, fixed when the program is built: the origin of the Drive v3 API
// (Google's own unless the build points it at the local stand-in) and the desktop OAuth client
// whose refresh token lets background sync renew its access without a browser. Without a
// desktop client id the Drive token comes from the registry's Google sign-in only. Tests make
// their own values.
struct GoogleDriveSettings {
    QString apiOrigin = QStringLiteral("https://www.googleapis.com");
    QString desktopClientId;
    QString desktopClientSecret;

    static GoogleDriveSettings fromBuild();
    bool hasDesktopClient() const { return !desktopClientId.trimmed().isEmpty(); }
};
