#pragma once

#include "runtime/halvyra_error.h"

#include <QString>
#include <optional>

// The payload validator's refusal: a snake_case code and the payload hash (absent when the
// payload could not be hashed at all). Its message is "SyncValidationFailure(<code>)".
class SyncValidationFailure : public HalvyraError {
public:
    SyncValidationFailure(QString code, std::optional<QString> payloadHash)
        : HalvyraError(QStringLiteral("SyncValidationFailure(") + code + u')'), _code(std::move(code)),
          _payloadHash(std::move(payloadHash))
    {
    }
    const char* typeName() const noexcept override { return "SyncValidationFailure"; }
    const QString& code() const noexcept { return _code; }
    const std::optional<QString>& payloadHash() const noexcept { return _payloadHash; }

private:
    QString _code;
    std::optional<QString> _payloadHash;
};
