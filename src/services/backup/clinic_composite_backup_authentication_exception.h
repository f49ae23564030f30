#pragma once

#include "runtime/halvyra_error.h"

// A backup record that could not be sealed ("seal_failed") or opened
// ("authenticated_payload_invalid"); the message is the code.
class ClinicCompositeBackupAuthenticationException : public HalvyraError {
public:
    explicit ClinicCompositeBackupAuthenticationException(QString code) : HalvyraError(std::move(code)) {}
    const char* typeName() const noexcept override { return "ClinicCompositeBackupAuthenticationException"; }
    QString toString() const
    {
        return QStringLiteral("ClinicCompositeBackupAuthenticationException(") + code() + QLatin1Char(')');
    }
};
