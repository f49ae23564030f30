/*
 * Gives the base class a message with the class name in front and keeps the bare code for
 * closeCode().
 */
#pragma once

#include "runtime/halvyra_error.h"

// The restore could not close the live clinic database ("live_database_missing_before_close",
// "live_database_close_rejected").
class ClinicRestoreDatabaseCloseException : public HalvyraError {
public:
    // The base is initialised before _code, so the message is built before code is moved from.
    explicit ClinicRestoreDatabaseCloseException(QString code)
        : HalvyraError(QStringLiteral("ClinicRestoreDatabaseCloseException: ") + code), _code(std::move(code)) {}
    const char* typeName() const noexcept override { return "ClinicRestoreDatabaseCloseException"; }
    const QString& closeCode() const noexcept { return _code; }

private:
    QString _code;
};
