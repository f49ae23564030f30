#pragma once

#include "platform/method_value.h"
#include "runtime/halvyra_error.h"

#include <optional>

// An error answer of the device-key channel as the program sent it: a code, an optional
// message and optional details. The text is the code.
class DevicePlatformError : public HalvyraError {
public:
    DevicePlatformError(QString code, std::optional<QString> message, std::optional<MethodValue> details)
        : HalvyraError(code), _errorCode(std::move(code)), _errorMessage(std::move(message)), _details(std::move(details))
    {
    }
    const char* typeName() const noexcept override { return "DevicePlatformError"; }
    const QString& errorCode() const noexcept { return _errorCode; }
    const std::optional<QString>& errorMessage() const noexcept { return _errorMessage; }
    const std::optional<MethodValue>& details() const noexcept { return _details; }

private:
    QString _errorCode;
    std::optional<QString> _errorMessage;
    std::optional<MethodValue> _details;
};
