/*
 * Lists the backup routes and builds a new page for a given one, over the environment installed at
 * that moment.
 */
#include "screens/backup/backup_routes.h"

#include "screens/backup/backup_check_screen.h"
#include "screens/backup/clinic_backup_screen.h"
#include "screens/backup/clinic_restore_screen.h"

const QStringList& BackupRoutes::names()
{
    static const QStringList routes{QStringLiteral("/backup-clinic"), QStringLiteral("/backup-check"),
                                     QStringLiteral("/restore-clinic")};
    return routes;
}

// Matches whole route strings only. The page is made without a parent, so the caller must take
// ownership of it.
QWidget* BackupRoutes::build(const QString& route)
{
    if (route == QLatin1String("/backup-clinic"))
        return new ClinicBackupScreen(BackupScreensEnvironment::current());
    if (route == QLatin1String("/backup-check"))
        return new BackupCheckScreen(BackupScreensEnvironment::current());
    if (route == QLatin1String("/restore-clinic"))
        return new ClinicRestoreScreen(BackupScreensEnvironment::current());
    return nullptr;
}
