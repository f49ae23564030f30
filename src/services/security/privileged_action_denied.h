#pragma once

#include "runtime/halvyra_error.h"

// A privileged action was refused. Carries the denial code ("guard_unavailable",
// "presence_cancelled", "grant_invalid", "session_expired", ...); the text form is
// "PrivilegedActionDenied(" + code + ")".
class PrivilegedActionDenied : public HalvyraError {
public:
    explicit PrivilegedActionDenied(QString code)
        : HalvyraError(QStringLiteral("PrivilegedActionDenied(") + code + QLatin1Char(')')), _code(std::move(code))
    {
    }
    const char* typeName() const noexcept override { return "PrivilegedActionDenied"; }
    const QString& denialCode() const noexcept { return _code; }

private:
    QString _code;
};
