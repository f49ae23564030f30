#pragma once

#include "services/access_gate/access_gate_environment.h"

#include <functional>
#include <memory>

class LocalDbService;
class RegistryGoogleAuthCoordinator;
class RegistryRuntimeHolders;
struct SupabaseConfig;

// The access gate's environment in the running program: the clinic database service for the
// settings, the standing and the device's own row of the authorised devices, and the registry
// runtime's lifecycle for the session. The Google sign-in coordinator, when the program has
// one, restores the registry sign-in; without one no registry session can be live.
class LocalAccessGateEnvironment final : public AccessGateEnvironment {
public:
    LocalAccessGateEnvironment(LocalDbService& db, RegistryRuntimeHolders& holders, bool registryConfigured,
                               std::shared_ptr<RegistryGoogleAuthCoordinator> googleAuth = nullptr);

    void openDatabase() override;
    bool registryConfigured() override { return _registryConfigured; }
    std::optional<QString> getSetting(const QString& key) override;
    void saveSetting(const QString& key, const QString& value) override;
    bool storedAuthorization() override;
    void setAuthorized(bool authorized) override;
    void setAdmin(bool admin) override;
    void restoreRegistrySignIn() override;
    RegistrySession refreshAuthorizedSession() override;
    bool bindTenantNamespace(const RegistrySession& session) override;
    void upsertOwnDevice(const QString& deviceId, const QString& name, const QString& status, bool admin) override;
    void pingDeviceActive(const QString& deviceId) override;
    std::optional<AccessGatePendingMove> pendingDriveRebind() override;

    // The tenant binding rule, for any settings reader and writer: the namespace is the
    // registry clinic id (a lower-case UUID). An unbound database takes it; a database bound to
    // an older clinic-key fingerprint moves to it and keeps the fingerprint as an alias; a
    // database bound to another registry clinic cannot be brought to this one.
    static bool bindTenant(const QString& clinicId, const std::function<std::optional<QString>(const QString&)>& read,
                           const std::function<void(const QString&, const QString&)>& write);

private:
    LocalDbService& _db;
    RegistryRuntimeHolders& _holders;
    bool _registryConfigured;
    std::shared_ptr<RegistryGoogleAuthCoordinator> _googleAuth;
};
