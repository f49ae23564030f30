#pragma once

#include "runtime/halvyra_error.h"

// An account-deletion request did not reach the registry as this account's request.
// The message names the reason: "sign_in_required", "account_changed",
// "identity_changed" or "unavailable".
class RegistryAccountDeletionFailure : public HalvyraError {
public:
    enum class Reason { SignInRequired, AccountChanged, IdentityChanged, Unavailable };

    explicit RegistryAccountDeletionFailure(Reason reason) : HalvyraError(text(reason)), _reason(reason) {}
    const char* typeName() const noexcept override { return "RegistryAccountDeletionFailure"; }
    Reason reason() const noexcept { return _reason; }

    static QString text(Reason reason)
    {
        switch (reason) {
        case Reason::SignInRequired: return QStringLiteral("sign_in_required");
        case Reason::AccountChanged: return QStringLiteral("account_changed");
        case Reason::IdentityChanged: return QStringLiteral("identity_changed");
        case Reason::Unavailable: break;
        }
        return QStringLiteral("unavailable");
    }

private:
    Reason _reason;
};
