#pragma once

#include "services/backup/clinic_backup_report.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ClinicalCanonicalDatabaseExportAuthorization;
class QWidget;

// What the backup screens need of the services, handed in so that tests drive the screens
// over a clinic of their own. The pickers run on the UI thread; everything else off it.
struct BackupScreensEnvironment {
    std::function<bool()> isAdministrator;
    // Where the backup goes (a save dialog), and which file to check (an open dialog).
    std::function<std::optional<QString>(QWidget* parent)> pickDestination;
    std::function<std::optional<QString>(QWidget* parent)> pickBackupFile;
    // The user-presence grant for a backup (the PIN); a refusal throws.
    std::function<std::shared_ptr<ClinicalCanonicalDatabaseExportAuthorization>()> requestAuthorization;
    std::function<ClinicBackupReport(const QString& destination, ClinicalCanonicalDatabaseExportAuthorization&,
                                     const QString& passphrase)>
        exportFull;
    // Checks a ".hvbackup" or ".hvdb" file; a damaged archive throws.
    std::function<ClinicBackupReport(const QString& path, const QString& passphrase)> check;
    // Whether the file is a full archive (database and media), and the restore of a picked file
    // (its capture, the PIN grant and the restore); a refusal throws PrivilegedActionDenied.
    std::function<bool(const QString& path)> isFullArchive;
    std::function<ClinicBackupReport(const QString& path, const QString& passphrase, bool fullArchive)> restoreFromFile;

    static BackupScreensEnvironment current();
    static void install(BackupScreensEnvironment environment);
};
