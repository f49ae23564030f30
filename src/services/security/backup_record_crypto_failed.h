#pragma once

#include "runtime/format_error.h"

// A backup record could not be sealed or opened (a bad key, a tampered record, a cipher that
// failed); carries "backup_record_crypto_failed" and nothing about the record.
class BackupRecordCryptoFailed : public FormatError {
public:
    BackupRecordCryptoFailed() : FormatError(QStringLiteral("backup_record_crypto_failed")) {}
};
