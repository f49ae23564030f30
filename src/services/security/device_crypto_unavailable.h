#pragma once

#include "runtime/halvyra_error.h"

// The device's key holder cannot be reached or refused the operation. Its message is
// what the key holder or the check said; the text form is
// "DeviceCryptoUnavailable(" + message + ")".
class DeviceCryptoUnavailable : public HalvyraError {
public:
    explicit DeviceCryptoUnavailable(QString reason)
        : HalvyraError(QStringLiteral("DeviceCryptoUnavailable(") + reason + QLatin1Char(')')), _reason(std::move(reason))
    {
    }
    const char* typeName() const noexcept override { return "DeviceCryptoUnavailable"; }
    // The message alone, without the class name around it.
    const QString& reason() const noexcept { return _reason; }

private:
    QString _reason;
};
