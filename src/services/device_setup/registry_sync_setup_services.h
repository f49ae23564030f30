#pragma once

#include "services/device_setup/sync_setup_services.h"

#include <memory>

class AccessGateEnvironment;
class RegistryGoogleAuthCoordinator;
class RegistrySetupCoordinator;
class SupabaseAuthClient;

// The device setup screen's services in the running program: the store side through the access
// gate's device (the same writes the gate makes), the sign-in through the registry's Google
// coordinator and its auth client, and the registry calls through the setup coordinator. A
// part that is not wired in this build fails as the registry client does without it:
// RegistryAuthUnavailable for the sign-in, RegistryGoogleSessionRequired for the session
// check, RegistrySetupUnavailable "not_configured" for the setup calls.
class RegistrySyncSetupServices final : public SyncSetupServices {
public:
    struct Parts {
        std::shared_ptr<AccessGateEnvironment> device;
        bool registryConfigured = false;
        std::shared_ptr<RegistrySetupCoordinator> setup;
        std::shared_ptr<RegistryGoogleAuthCoordinator> googleAuth;
        std::shared_ptr<SupabaseAuthClient> authClient;
    };
    explicit RegistrySyncSetupServices(Parts parts);

    bool registryConfigured() override;
    std::optional<QString> getSetting(const QString& key) override;
    void saveSetting(const QString& key, const QString& value) override;
    void setAuthorized(bool authorized) override;
    void setAdmin(bool admin) override;
    void upsertAuthorizedDevice(const QString& deviceId, const QString& name, const QString& status, bool isAdmin) override;
    bool bindTenantNamespace(const RegistrySession& session) override;
    DeviceKeyCustody keyCustody() override;
    void signInForRegistry() override;
    void signOutGoogle() override;
    void requireGoogleRegistrySession() override;
    RegistrySession refreshAuthorizedSession() override;
    RegistryEnrollmentResult beginEnrollment(const QString& deviceName, const QString& joinCode) override;
    RegistrySetupAttempt authorizeEnrollment(const RegistryEnrollmentResult& result, const QString& bootstrapCode) override;
    void submitEnrollmentProof() override;
    std::optional<std::chrono::microseconds> registryClockOffset() override;
    void releaseDeviceBinding() override;
    bool emergencyRecoveryWired() override;
    RegistryEmergencyRecoveryPreparation prepareEmergencyRecovery(const QString& emergencyCode) override;

private:
    RegistrySetupCoordinator& requireSetup() const;
    Parts _parts;
};
