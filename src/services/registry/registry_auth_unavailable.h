#pragma once

#include "runtime/halvyra_error.h"

// Sign-in or a registry session cannot be had (no registry configured, no Google
// client id in this build, the sign-in did not complete). Its text is
// "RegistryAuthUnavailable(" + message + ")".
class RegistryAuthUnavailable : public HalvyraError {
public:
    explicit RegistryAuthUnavailable(QString reason)
        : HalvyraError(QStringLiteral("RegistryAuthUnavailable(") + reason + QLatin1Char(')')), _reason(std::move(reason))
    {
    }
    const char* typeName() const noexcept override { return "RegistryAuthUnavailable"; }
    const QString& reason() const noexcept { return _reason; }

    static QString noClientIdMessage()
    {
        return QStringLiteral("This build was compiled without a Google client ID, so it cannot sign in to a clinic registry.");
    }
    static QString notConfiguredMessage()
    {
        return QStringLiteral("Clinic sign-in is not available because this build started without registry configuration.");
    }

private:
    QString _reason;
};
