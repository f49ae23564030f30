#pragma once

#include "runtime/halvyra_error.h"

#include <QString>

// The committer's refusal or failure; the message is the code ("session_not_ready",
// "identity_allocator_invalid_result", "patient_number_unavailable", "update_identity_changed",
// "insert_identity_changed", "transaction_failed").
class CsvCommitException : public HalvyraError {
public:
    explicit CsvCommitException(QString code) : HalvyraError(std::move(code)) {}
    const QString& code() const noexcept { return message(); }
    // "CsvCommitException(<code>)"
    QString toString() const { return QStringLiteral("CsvCommitException(") + message() + u')'; }
    const char* typeName() const noexcept override { return "CsvCommitException"; }
};
