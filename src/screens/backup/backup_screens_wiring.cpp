/*
 * Fills a BackupScreensEnvironment with callbacks over the clinic database. One backup object and
 * one restore object are shared by these callbacks and the lifecycle catalogue, and leftovers are
 * cleared before the callbacks are made. A restore passes through three of them in order:
 * captureRestore fixes the path and the file's capture, authorizeRestore adds a grant bound to
 * that capture, and restore uses the grant up. The FileRestore object carries this state from one
 * step to the next.
 */
#include "screens/backup/backup_screens_wiring.h"

#include "runtime/debug_log.h"
#include "services/drive/drive_sync_positions.h"
#include "services/backup/local_db_backup_authorization.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_clinical_database_backup_restore.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_source.h"
#include "services/local_db/local_db_service.h"
#include "services/privacy/compliance_status_service.h"
#include "services/security/privileged_action_guard.h"

#include "runtime/state_error.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>

namespace {
// One picked file on its way to a restore: canonical path, capture, then the grant.
struct FileRestore final : BackupScreensEnvironment::AuthorizedRestore {
    QString path;
    std::shared_ptr<const LocalDbRestoreSource> source;
    // Empty until authorizeRestore succeeds, and emptied again by restore, so one grant serves one
    // restore.
    std::optional<PrivilegedActionGrant> grant;
};
}  // namespace

// The check and restore callbacks keep a reference to db, which must therefore outlive the
// returned environment and its copies.
BackupScreensEnvironment BackupScreensWiring::forLocalDb(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster,
                                                        std::function<bool()> refreshRoster)
{
    auto backups = std::make_shared<LocalDbClinicBackup>(db);
    // The restore object gets a way to ask whether a full export is running; the captured pointer
    // keeps the backup object alive for that question.
    auto restores = std::make_shared<LocalDbClinicRestore>(
        db, std::move(roster), [backups] { return backups->isFullExportRunning(); }, std::move(refreshRoster));
    // The lifecycle catalogue's backup handlers reach the clinic through these same two.
    LocalDbClinicalDatabaseBackupRestore::install(backups, restores);
    // Each clean-up has its own try block, so a failure in one neither skips the other nor stops
    // the environment from being built.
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
    env.pickBackupFile = [](QWidget* parent, const QString& title) -> std::optional<QString> {
        const QString path = QFileDialog::getOpenFileName(parent, title, QDir::homePath(),
                                                          QStringLiteral("Halvyra backups (*.hvbackup *.hvdb)"));
        // The dialog answers an empty path when it is cancelled, which becomes "no file" for the
        // caller.
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    };
    env.isFullArchive = [](const QString& path) {
        // The header test reads nothing of a file it cannot open: that is a failure here.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("backup_file_unreadable"));
        file.close();
        return LocalDbClinicBackup::isFullClinicBackup(path);
    };
    env.requestAuthorization = []() -> std::shared_ptr<ClinicalCanonicalDatabaseExportAuthorization> {
        return std::make_shared<LocalDbBackupAuthorization>(
            LocalDbBackupAuthorization::request(PrivilegedActionGuard::instance()));
    };
    env.exportFull = [backups](const QString& destination, ClinicalCanonicalDatabaseExportAuthorization& authorization,
                               const QString& passphrase) {
        return backups->exportFullClinicTo(destination, authorization, passphrase);
    };
    // A report that isn't ok goes back to the caller unchanged and nothing is noted for it.
    env.check = [backups, &db](const QString& path, bool fullArchive, const QString& passphrase) {
        ClinicBackupReport report = backups->verifyClinicBackup(path, fullArchive, passphrase);
        // A check that opened the backup and counted it is what "Where this clinic stands" shows
        // (noted in this clinic's settings); failing to note it never fails the check.
        if (report.ok) {
            try {
                ComplianceStatusService::Backend noted;
                noted.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
                ComplianceStatusService(std::move(noted)).recordBackupVerified();
            } catch (...) {
            }
        }
        return report;
    };
    // The canonical path comes first and the capture is taken from it, so the grant and the
    // restore later refer to the same file as the capture.
    env.captureRestore = [](const QString& picked) -> std::shared_ptr<BackupScreensEnvironment::AuthorizedRestore> {
        auto request = std::make_shared<FileRestore>();
        request->path = LocalDbRestoreAuthorization::canonicalPathFor(picked);
        request->source = LocalDbRestoreSource::capture(request->path);
        return request;
    };
    env.authorizeRestore = [](BackupScreensEnvironment::AuthorizedRestore& restore) {
        // The cast to a reference throws std::bad_cast for an object that captureRestore didn't
        // make.
        auto& request = dynamic_cast<FileRestore&>(restore);
        // The grant is requested for the digest of the captured source, which ties the approval to
        // that capture and not merely to a path.
        request.grant = PrivilegedActionGuard::instance().authorize(
            HighRiskActionKind::restoreSnapshot, request.source->authorizationDigest(), QStringLiteral("file_restore"),
            QStringLiteral("clinic"));
    };
    env.restore = [restores, &db](BackupScreensEnvironment::AuthorizedRestore& restore, const QString& passphrase,
                                  bool fullArchive) {
        auto& request = dynamic_cast<FileRestore&>(restore);
        // Stops a restore that skipped authorizeRestore, or that reuses a request whose grant was
        // already spent.
        if (!request.grant)
            throw StateError(QStringLiteral("restore_not_authorized"));
        LocalDbRestoreAuthorization authorization = LocalDbRestoreAuthorization::fromGrant(
            request.path, std::move(*request.grant), request.source, PrivilegedActionGuard::instance());
        // Moving the grant out leaves the optional still holding a moved-from value, so it would
        // pass the test above; reset() makes a second restore with this request throw.
        request.grant.reset();
        ClinicBackupReport report =
            restores->restoreClinicFromBackup(request.path, authorization, passphrase, fullArchive);
        // Positions are cleared only after a successful restore, as a failed one gives no reason
        // to drop them. An exception from the clearing is logged and the report still says the
        // restore worked.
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
