#pragma once

#include "services/backup/clinic_backup_report.h"

#include <QString>
#include <functional>

class ClinicalCanonicalDatabaseExportAuthorization;
class LocalDbRestoreAuthorization;
class LocalDbRestoreSource;

// What the lifecycle catalogue's backup handlers hold: the authorized export of the encrypted
// clinic database, then the authorized restore from a backup file.
struct ClinicalCanonicalDatabaseBackupRestoreProvider {
    using Export = std::function<ClinicBackupReport(const QString& destination,
                                                    ClinicalCanonicalDatabaseExportAuthorization& authorization,
                                                    const QString& passphrase)>;
    using Restore = std::function<ClinicBackupReport(const LocalDbRestoreSource& source,
                                                     LocalDbRestoreAuthorization& authorization, const QString& passphrase)>;

    Export exportDatabase;
    Restore restoreDatabase;
};
