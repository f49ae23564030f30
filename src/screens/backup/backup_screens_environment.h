#pragma once

#include "services/backup/clinic_backup_report.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ClinicalCanonicalDatabaseExportAuthorization;
class QWidget;

// What the backup actions of the Settings page need of the services, handed in so that tests
// drive them over a clinic of their own. The picker runs on the UI thread; everything else off it.
struct BackupScreensEnvironment {
    // A restore authorised for one file: its canonical path, what was captured of it and the
    // grant bound to that capture (owned by the wiring).
    struct AuthorizedRestore {
        virtual ~AuthorizedRestore() = default;
    };

    // Which file to check or restore (an open dialog under `title`); none when cancelled. A
    // dialog that fails throws.
    std::function<std::optional<QString>(QWidget* parent, const QString& title)> pickBackupFile;
    // Whether the file starts with the full archive's header; throws when it cannot be opened or read.
    std::function<bool(const QString& path)> isFullArchive;
    // The user-presence grant for a backup; a refusal throws PrivilegedActionDenied.
    std::function<std::shared_ptr<ClinicalCanonicalDatabaseExportAuthorization>()> requestAuthorization;
    std::function<ClinicBackupReport(const QString& destination, ClinicalCanonicalDatabaseExportAuthorization&,
                                     const QString& passphrase)>
        exportFull;
    // Checks a full archive or a database-only backup; a damaged archive throws. A check that
    // passed is noted for the compliance page.
    std::function<ClinicBackupReport(const QString& path, bool fullArchive, const QString& passphrase)> check;
    // The canonical path and capture of a picked file. Throws PrivilegedActionDenied for a path
    // that cannot be restored from; other failures when the file cannot be captured.
    std::function<std::shared_ptr<AuthorizedRestore>(const QString& picked)> captureRestore;
    // The user-presence grant for the captured file, kept in `restore`; a refusal throws
    // PrivilegedActionDenied.
    std::function<void(AuthorizedRestore& restore)> authorizeRestore;
    // The restore of the authorised file; a refusal throws PrivilegedActionDenied.
    std::function<ClinicBackupReport(AuthorizedRestore& restore, const QString& passphrase, bool fullArchive)> restore;
};
