#include "screens/backup/backup_screens_wiring.h"

#include "runtime/debug_log.h"
#include "services/local_db/local_db_backup_authorization.h"
#include "services/local_db/local_db_clinic_backup.h"
#include "services/local_db/local_db_service.h"
#include "services/security/privileged_action_guard.h"

#include <QDir>
#include <QFileDialog>

BackupScreensEnvironment BackupScreensWiring::forLocalDb(LocalDbService& db)
{
    auto backups = std::make_shared<LocalDbClinicBackup>(db);
    try {
        if (const int removed = backups->removeLeftovers())
            DebugLog::print(QStringLiteral("[Backup] "), QStringLiteral("removed leftover folders: %1").arg(removed));
    } catch (...) {
        // The data root is not there yet: nothing to remove.
    }
    BackupScreensEnvironment env;
    env.isAdministrator = [&db] { return db.getSetting(QStringLiteral("is_admin")) == QStringLiteral("true"); };
    env.pickDestination = [](QWidget* parent) -> std::optional<QString> {
        QString path = QFileDialog::getSaveFileName(parent, QStringLiteral("Back up this clinic to a file"),
                                                    QDir::home().filePath(QStringLiteral("clinic.hvbackup")),
                                                    QStringLiteral("Halvyra backup (*.hvbackup)"));
        if (path.isEmpty())
            return std::nullopt;
        if (!path.endsWith(QLatin1String(".hvbackup")))
            path += QStringLiteral(".hvbackup");
        return path;
    };
    env.pickBackupFile = [](QWidget* parent) -> std::optional<QString> {
        const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Check a backup file"), QDir::homePath(),
                                                          QStringLiteral("Halvyra backups (*.hvbackup *.hvdb)"));
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    };
    env.requestAuthorization = []() -> std::shared_ptr<ClinicalCanonicalDatabaseExportAuthorization> {
        return std::make_shared<LocalDbBackupAuthorization>(
            LocalDbBackupAuthorization::request(PrivilegedActionGuard::instance()));
    };
    env.exportFull = [backups](const QString& destination, ClinicalCanonicalDatabaseExportAuthorization& authorization,
                               const QString& passphrase) {
        return backups->exportFullClinicTo(destination, authorization, passphrase);
    };
    env.check = [backups](const QString& path, const QString& passphrase) {
        return backups->verifyClinicBackup(path, LocalDbClinicBackup::isFullClinicBackup(path), passphrase);
    };
    return env;
}
