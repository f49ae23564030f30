/*
 * Proves that the pending record on disk is the one held in memory by comparing their encodings
 * under the same database key.
 */
#include "services/backup/clinic_restore_journal_validation.h"

#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_restore_recovery.h"

void ClinicRestoreJournalValidation::assertPending(const SecureBuffer& databaseKey, const QString& databasePath) const
{
    if (!isActive())
        throw StateError(QStringLiteral("restore_validation_expired"));
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecoveryRecord::read(
        ClinicRestoreRecovery::pendingPath(databasePath), databaseKey.view(), databasePath);
    // The flag is tested again because it may be cleared during the read; that case reports the
    // mismatch code, not the expired one.
    if (isActive() && pending.encode(databaseKey.view()) == _record.encode(databaseKey.view()))
        return;
    throw StateError(QStringLiteral("restore_validation_operation_mismatch"));
}
