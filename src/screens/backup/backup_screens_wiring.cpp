#include "screens/backup/backup_screens_wiring.h"

#include "runtime/debug_log.h"
#include "services/drive/drive_sync_positions.h"
#include "services/local_db/local_db_backup_authorization.h"
#include "services/local_db/local_db_clinic_backup.h"
#include "services/local_db/local_db_clinic_restore.h"
#include "services/local_db/local_db_restore_authorization.h"
#include "services/local_db/local_db_restore_source.h"
#include "services/local_db/local_db_service.h"
#include "services/privacy/compliance_status_service.h"
#include "services/security/privileged_action_guard.h"

#include <QDir>
#include <QFileDialog>

BackupScreensEnvironment BackupScreensWiring::forLocalDb(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster)
{
    auto backups = std::make_shared<LocalDbClinicBackup>(db);
    auto restores = std::make_shared<LocalDbClinicRestore>(db, std::move(roster),
                                                           [backups] { return backups->isFullExportRunning(); });
    try {
        if (const int removed = restores->removeLeftovers())
            DebugLog::print(QStringLiteral("[Restore] "), QStringLiteral("removed leftover copies: %1").arg(removed));
    } catch (...) {
    }
    try {
        if (const int removed = backups->removeLeftovers())
            DebugLog::print(QStringLiteral("[Backup] "), QStringLiteral("removed leftover folders: %1").arg(removed));
    } catch (...) {
        // The data root is not there yet: nothing to remove.
    }
    BackupScreensEnvironment env;
    env.isAdministrator = [&db] { return db.getSetting(QStringLiteral("is_admin")) == QStringLiteral("true"); };
    env.pickDestination = [](QWidget* parent) -> std::optional<QString> {
        QString path = QFileDialog::getSaveFileName(parent, QStringLiteral("Save clinic backup"),
                                                    QDir::home().filePath(QStringLiteral("halvyra-backup.hvbackup")),
                                                    QStringLiteral("Halvyra backup (*.hvbackup)"));
        if (path.isEmpty())
            return std::nullopt;
        if (!path.endsWith(QLatin1String(".hvbackup")))
            path += QStringLiteral(".hvbackup");
        return path;
    };
    env.pickBackupFile = [](QWidget* parent) -> std::optional<QString> {
        // One picker for the check and the restore pages: its title says which of the two it is for.
        const bool restoring = parent && parent->property("route").toString() == QLatin1String("/restore-clinic");
        const QString title = restoring ? QStringLiteral("Choose a backup file to restore")
                                        : QStringLiteral("Choose a backup file to check");
        const QString path = QFileDialog::getOpenFileName(parent, title, QDir::homePath(),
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
        ClinicBackupReport report = backups->verifyClinicBackup(path, LocalDbClinicBackup::isFullClinicBackup(path), passphrase);
        // A check that opened the backup and counted it is what "Where this clinic stands" shows;
        // failing to note it never fails the check.
        if (report.ok) {
            try {
                ComplianceStatusService::shared().recordBackupVerified();
            } catch (...) {
            }
        }
        return report;
    };
    env.isFullArchive = [](const QString& path) { return LocalDbClinicBackup::isFullClinicBackup(path); };
    env.restoreFromFile = [restores, &db](const QString& picked, const QString& passphrase, bool fullArchive) {
        const QString path = LocalDbRestoreAuthorization::canonicalPathFor(picked);
        const auto source = LocalDbRestoreSource::capture(path);
        PrivilegedActionGuard& guard = PrivilegedActionGuard::instance();
        PrivilegedActionGrant grant = guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                      QStringLiteral("file_restore"), QStringLiteral("clinic"));
        LocalDbRestoreAuthorization authorization =
            LocalDbRestoreAuthorization::fromGrant(path, std::move(grant), source, guard);
        ClinicBackupReport report = restores->restoreClinicFromBackup(path, authorization, passphrase, fullArchive);
        if (report.ok) {
            // The restored records may lack events the old Drive positions had passed: the next
            // pull bootstraps and the next manual sync queues the baseline again.
            try {
                DriveSyncPositions(db).clear();
            } catch (const std::exception&) {
                DebugLog::print(QStringLiteral("[Restore] "), QStringLiteral("drive_positions_not_cleared"));
            }
        }
        return report;
    };
    return env;
}
