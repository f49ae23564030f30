#pragma once

#include <QString>

class SecureBuffer;

// Handed by the restore to its reopen of the clinic database that it has just put in place: the
// open asks it, with the database key and path, whether the pending restore is still the one it
// belongs to. The restore implements it.
class ClinicRestoreValidation {
public:
    virtual ~ClinicRestoreValidation() = default;
    // Completes when the pending restore record is the expected one; throws otherwise
    // ("restore_validation_operation_mismatch", "restore_validation_expired").
    virtual void assertPending(const SecureBuffer& databaseKey, const QString& databasePath) const = 0;
};
