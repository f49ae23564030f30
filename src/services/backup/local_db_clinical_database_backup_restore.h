#pragma once

#include "services/backup/clinical_canonical_database_backup_restore_provider.h"

#include <memory>

class LocalDbClinicBackup;
class LocalDbClinicRestore;

// The clinic database's backup and restore as the lifecycle catalogue binds them: one provider
// for the whole process, forwarding to the backups and restores the program made for its open
// database (installed when the backup screens are wired). Until they are installed, and once
// they are gone, both operations fail with the state error "database_backup_restore_unavailable".
class LocalDbClinicalDatabaseBackupRestore {
public:
    static const ClinicalCanonicalDatabaseBackupRestoreProvider& provider();

    // Held weakly: the provider never keeps them alive. Either may be null.
    static void install(const std::shared_ptr<LocalDbClinicBackup>& backups,
                        const std::shared_ptr<LocalDbClinicRestore>& restores);

    // The passphrase export of the open clinic database to `destination`.
    static ClinicBackupReport exportEncryptedDatabase(const QString& destination,
                                                       ClinicalCanonicalDatabaseExportAuthorization& authorization,
                                                       const QString& passphrase);
    // The restore of the backup file the source pinned (a passphrase backup: never a full archive).
    static ClinicBackupReport restoreAuthorizedDatabase(const LocalDbRestoreSource& source,
                                                         LocalDbRestoreAuthorization& authorization,
                                                         const QString& passphrase);
};
