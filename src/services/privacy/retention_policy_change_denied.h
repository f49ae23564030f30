#pragma once

#include "runtime/halvyra_error.h"

// A change of the retention policy was refused before the guard was asked ("administrator_required").
// The text form is "RetentionPolicyChangeDenied(" + code + ")".
class RetentionPolicyChangeDenied : public HalvyraError {
public:
    explicit RetentionPolicyChangeDenied(QString code)
        : HalvyraError(QStringLiteral("RetentionPolicyChangeDenied(") + code + QLatin1Char(')')), _code(std::move(code))
    {
    }
    const char* typeName() const noexcept override { return "RetentionPolicyChangeDenied"; }
    const QString& code() const noexcept { return _code; }

private:
    QString _code;
};
