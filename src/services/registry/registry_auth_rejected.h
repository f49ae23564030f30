#pragma once

#include "runtime/halvyra_error.h"

// A Google sign-in was completed but its outcome refused; its text is
// "RegistryAuthRejected(" + code + ")". Codes: "google_account_required",
// "google_account_substitution", "google_credentials_required", "callback_rejected",
// "drive_consent_changed", "drive_authorization_required".
class RegistryAuthRejected : public HalvyraError {
public:
    explicit RegistryAuthRejected(QString code)
        : HalvyraError(QStringLiteral("RegistryAuthRejected(") + code + QLatin1Char(')')), _code(std::move(code))
    {
    }
    const char* typeName() const noexcept override { return "RegistryAuthRejected"; }
    const QString& rejection() const noexcept { return _code; }

private:
    QString _code;
};
