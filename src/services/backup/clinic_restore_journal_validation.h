#pragma once

#include "services/backup/clinic_restore_recovery_record.h"
#include "services/local_db/clinic_restore_validation.h"

#include <atomic>

// The restore's proof, handed to its reopen of the database it just put in place, that the
// pending record there is its own: active only for the duration of that reopen.
class ClinicRestoreJournalValidation final : public ClinicRestoreValidation {
public:
    explicit ClinicRestoreJournalValidation(ClinicRestoreRecoveryRecord record) : _record(std::move(record)) {}

    void setActive(bool active) { _active.store(active); }
    bool isActive() const { return _active.load(); }
    const ClinicRestoreRecoveryRecord& record() const { return _record; }

    // StateError "restore_validation_expired", "restore_validation_operation_mismatch"; the
    // record reader's codes.
    void assertPending(const SecureBuffer& databaseKey, const QString& databasePath) const override;

private:
    ClinicRestoreRecoveryRecord _record;
    std::atomic<bool> _active{true};
};
