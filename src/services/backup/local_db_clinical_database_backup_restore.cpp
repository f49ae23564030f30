/*
 * Routes the two operations in the provider's table to whichever backup and restore objects were
 * installed last. Both sit in one process-wide slot guarded by a mutex: install writes it, and
 * each operation takes a strong reference from it and forwards its arguments. A report or
 * exception from the forwarded call reaches the caller unchanged.
 */
#include "services/backup/local_db_clinical_database_backup_restore.h"

#include "runtime/state_error.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_source.h"

#include <mutex>

namespace {

struct Installed {
    std::mutex lock;
    std::weak_ptr<LocalDbClinicBackup> backups;
    std::weak_ptr<LocalDbClinicRestore> restores;
};

Installed& installed()
{
    // Built on first use; the language makes that initialization thread-safe, so concurrent first
    // callers share one slot.
    static Installed slot;
    return slot;
}

[[noreturn]] void unavailable()
{
    throw StateError(QStringLiteral("database_backup_restore_unavailable"));
}

}  // namespace

const ClinicalCanonicalDatabaseBackupRestoreProvider& LocalDbClinicalDatabaseBackupRestore::provider()
{
    static const ClinicalCanonicalDatabaseBackupRestoreProvider shared{&exportEncryptedDatabase,
                                                                      &restoreAuthorizedDatabase};
    return shared;
}

void LocalDbClinicalDatabaseBackupRestore::install(const std::shared_ptr<LocalDbClinicBackup>& backups,
                                                   const std::shared_ptr<LocalDbClinicRestore>& restores)
{
    Installed& slot = installed();
    // One lock hold covers both pointers, so a second install replaces them as a pair; a null
    // argument empties its side, and that operation then throws.
    const std::lock_guard hold(slot.lock);
    slot.backups = backups;
    slot.restores = restores;
}

ClinicBackupReport LocalDbClinicalDatabaseBackupRestore::exportEncryptedDatabase(
    const QString& destination, ClinicalCanonicalDatabaseExportAuthorization& authorization, const QString& passphrase)
{
    // Declared outside the locked block so that the reference outlives it: the export runs without
    // the mutex, never blocking install, and the object survives even if its owner releases it
    // meanwhile.
    std::shared_ptr<LocalDbClinicBackup> backups;
    {
        Installed& slot = installed();
        const std::lock_guard hold(slot.lock);
        backups = slot.backups.lock();
    }
    if (!backups)
        unavailable();
    return backups->exportClinicTo(destination, authorization, passphrase);
}

ClinicBackupReport LocalDbClinicalDatabaseBackupRestore::restoreAuthorizedDatabase(const LocalDbRestoreSource& source,
                                                                                    LocalDbRestoreAuthorization& authorization,
                                                                                    const QString& passphrase)
{
    std::shared_ptr<LocalDbClinicRestore> restores;
    {
        Installed& slot = installed();
        const std::lock_guard hold(slot.lock);
        restores = slot.restores.lock();
    }
    if (!restores)
        unavailable();
    // The authorization goes on by reference, so the grant spent there is the caller's own.
    return restores->restoreClinicFromBackup(source.path(), authorization, passphrase, false);
}
