#pragma once

#include "runtime/enum_names.h"
#include "runtime/halvyra_error.h"

// A Google sign-in was completed but its outcome refused. reason() says why; rejection() is its
// code ("google_account_required", "google_account_substitution", "google_credentials_required",
// "callback_rejected", "drive_consent_changed", "drive_authorization_required") and the text is
// "RegistryAuthRejected(" + code + ")".
class RegistryAuthRejected : public HalvyraError {
public:
    enum class Reason {
        googleAccountRequired,
        googleAccountSubstitution,
        googleCredentialsRequired,
        callbackRejected,
        driveConsentChanged,
        driveAuthorizationRequired,
    };

    explicit RegistryAuthRejected(Reason reason)
        : HalvyraError(QStringLiteral("RegistryAuthRejected(") + kReasons.name(reason) + QLatin1Char(')')), _reason(reason)
    {
    }
    const char* typeName() const noexcept override { return "RegistryAuthRejected"; }
    Reason reason() const noexcept { return _reason; }
    QString rejection() const { return kReasons.name(_reason); }

private:
    static constexpr EnumNames<Reason, 6> kReasons{std::array<QStringView, 6>{
        u"google_account_required", u"google_account_substitution", u"google_credentials_required", u"callback_rejected",
        u"drive_consent_changed", u"drive_authorization_required"}};
    Reason _reason;
};
