#pragma once

#include "runtime/instant.h"
#include "services/registry/registry_session.h"

#include <QString>
#include <optional>

// A pending move of the clinic to another Google account, as the settings screens store it.
struct AccessGatePendingMove {
    QString expectedEmail;
    Instant expiresAt;
};

// What one pass of the access gate needs of the device and the registry. Every call is
// synchronous and runs off the UI thread; a failure is an exception.
class AccessGateEnvironment {
public:
    virtual ~AccessGateEnvironment() = default;

    virtual void openDatabase() = 0;
    // The hosted registry's origin and key are both set in this build.
    virtual bool registryConfigured() = 0;
    virtual std::optional<QString> getSetting(const QString& key) = 0;
    virtual void saveSetting(const QString& key, const QString& value) = 0;
    // The device's stored authorised standing (what setAuthorized wrote last).
    virtual bool storedAuthorization() = 0;
    virtual void setAuthorized(bool authorized) = 0;
    virtual void setAdmin(bool admin) = 0;
    // Restores the registry sign-in without interaction and requires a live Google session
    // (RegistryGoogleSessionRequired otherwise).
    virtual void restoreRegistrySignIn() = 0;
    // The registry's single-flight refresh of this device's session (20 s budget).
    virtual RegistrySession refreshAuthorizedSession() = 0;
    // Binds the clinic's tenant namespace to the registry clinic; false when it cannot be.
    virtual bool bindTenantNamespace(const RegistrySession& session) = 0;
    virtual void upsertOwnDevice(const QString& deviceId, const QString& name, const QString& status, bool admin) = 0;
    virtual void pingDeviceActive(const QString& deviceId) = 0;
    // The pending Google account move, when one is stored and readable.
    virtual std::optional<AccessGatePendingMove> pendingDriveRebind() = 0;
};
