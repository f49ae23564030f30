#pragma once

#include "runtime/halvyra_error.h"

// This installation holds no usable registry credential. The reason is empty for a
// device that never enrolled, else "device_replaced", "malformed",
// "installation_identity_mismatch" or "storage"; the message is the reason, or the
// class name when there is none.
class RegistryCredentialUnavailable : public HalvyraError {
public:
    explicit RegistryCredentialUnavailable(QString reason = QString())
        : HalvyraError(reason.isEmpty() ? QStringLiteral("RegistryCredentialUnavailable") : reason), _reason(std::move(reason))
    {
    }
    const char* typeName() const noexcept override { return "RegistryCredentialUnavailable"; }
    const QString& reason() const noexcept { return _reason; }

private:
    QString _reason;
};
