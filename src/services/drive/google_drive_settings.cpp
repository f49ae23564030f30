#include "services/drive/google_drive_settings.h"

#include "services/registry/stand_in_service_settings.h"

#include "drive_build_settings.h"

GoogleDriveSettings GoogleDriveSettings::fromBuild()
{
    GoogleDriveSettings settings;
    const QString origin = QString::fromUtf8(HALVYRA_GOOGLE_DRIVE_ORIGIN_VALUE).trimmed();
    if (!origin.isEmpty())
        settings.apiOrigin = origin;
    settings.desktopClientId = QString::fromUtf8(HALVYRA_GOOGLE_DESKTOP_CLIENT_ID_VALUE);
    settings.desktopClientSecret = QString::fromUtf8(HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET_VALUE);
    // A build with Google's own Drive and no desktop client of its own (a build that names no
    // hosted services), or one built for a stand-in's Drive on this machine, may be started against
    // the local stand-in's Drive on this machine.
    if ((settings.apiOrigin == GoogleDriveSettings().apiOrigin && !settings.hasDesktopClient())
        || StandInServiceSettings::isLoopbackHttpsOrigin(settings.apiOrigin)) {
        if (const std::optional<StandInServiceSettings> standIn = StandInServiceSettings::fromEnvironment();
            standIn && !standIn->driveOrigin.isEmpty()) {
            settings.apiOrigin = standIn->driveOrigin;
            settings.desktopClientId = standIn->desktopClientId;
            settings.desktopClientSecret = standIn->desktopClientSecret;
        }
    }
    return settings;
}
