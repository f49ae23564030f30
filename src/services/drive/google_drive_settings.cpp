#include "services/drive/google_drive_settings.h"

#include "drive_build_settings.h"

GoogleDriveSettings GoogleDriveSettings::fromBuild()
{
    GoogleDriveSettings settings;
    const QString origin = QString::fromUtf8(HALVYRA_GOOGLE_DRIVE_ORIGIN_VALUE).trimmed();
    if (!origin.isEmpty())
        settings.apiOrigin = origin;
    settings.desktopClientId = QString::fromUtf8(HALVYRA_GOOGLE_DESKTOP_CLIENT_ID_VALUE);
    settings.desktopClientSecret = QString::fromUtf8(HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET_VALUE);
    return settings;
}
