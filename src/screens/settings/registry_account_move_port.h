#pragma once

#include "screens/settings/settings_account_move.h"

#include <functional>
#include <memory>

struct RegistryAdministrationServices;

// The clinic account move of the running program: the registry's Drive rebind coordinator for
// the prepare and the claim, the registry's Google sign-in for the change of account, and this
// device's Drive connection for the consent afterwards. The administration is read at every
// call, so a rewiring of the registry is seen; none (or a part left empty) fails with
// StateError "registry_runtime_unavailable".
class RegistryAccountMovePort final : public SettingsAccountMove::Port {
public:
    struct Sources {
        std::function<std::shared_ptr<RegistryAdministrationServices>()> administration;
        // The registry's Google sign-in: ending it on this device, and the interactive sign-in
        // of the new account (without Drive access).
        std::function<void()> signOut;
        std::function<void()> signIn;
        // Interactive Drive consent for the signed-in account (empty: none in this build).
        std::function<bool()> driveConsent;
    };

    explicit RegistryAccountMovePort(Sources sources);

    SettingsAccountMove::Prepared prepareRebind(const QString& email) override;
    void signOut() override;
    void signInForRegistryAndDrive() override;
    QString claimRebind(const QString& pendingId) override;
    bool ensureDriveConsent() override;

private:
    std::shared_ptr<RegistryAdministrationServices> administration() const;

    Sources _sources;
};
