#pragma once

#include "services/registry/registry_emergency_recovery_preparation.h"
#include "services/registry/registry_enrollment_result.h"
#include "services/registry/registry_session.h"
#include "services/registry/registry_setup_attempt.h"
#include "services/security/device_key_custody.h"

#include <QString>
#include <chrono>
#include <optional>

// What the device setup screen needs of the device and the clinic registry: the store side
// (settings, the device's standing, its row in authorized_devices), the Google sign-in and the
// registry's setup calls. Every call is synchronous, runs off the UI thread and reports a
// failure as an exception (the registry's failure kinds).
class SyncSetupServices {
public:
    virtual ~SyncSetupServices() = default;

    // The build carries the hosted registry's settings.
    virtual bool registryConfigured() = 0;

    virtual std::optional<QString> getSetting(const QString& key) = 0;
    // A device-local row, or the secure store for the clinic code.
    virtual void saveSetting(const QString& key, const QString& value) = 0;
    virtual void setAuthorized(bool authorized) = 0;
    virtual void setAdmin(bool admin) = 0;
    virtual void upsertAuthorizedDevice(const QString& deviceId, const QString& name, const QString& status, bool isAdmin) = 0;
    // Binds the clinic's tenant namespace to the registry clinic of a confirmed session (the
    // access gate's rule); false when this database belongs to another clinic.
    virtual bool bindTenantNamespace(const RegistrySession& session) = 0;
    // Never fails: undecided when it cannot be read.
    virtual DeviceKeyCustody keyCustody() = 0;

    // The interactive Google sign-in for the registry, without Drive access.
    virtual void signInForRegistry() = 0;
    virtual void signOutGoogle() = 0;
    // RegistryGoogleSessionRequired unless the current session is a Google registry session.
    virtual void requireGoogleRegistrySession() = 0;

    virtual RegistrySession refreshAuthorizedSession() = 0;
    virtual RegistryEnrollmentResult beginEnrollment(const QString& deviceName, const QString& joinCode) = 0;
    virtual RegistrySetupAttempt authorizeEnrollment(const RegistryEnrollmentResult& result, const QString& bootstrapCode) = 0;
    virtual void submitEnrollmentProof() = 0;
    // This device's UTC time minus the registry's, from the latest enrollment challenge.
    virtual std::optional<std::chrono::microseconds> registryClockOffset() = 0;
    virtual void releaseDeviceBinding() = 0;
    virtual bool emergencyRecoveryWired() = 0;
    virtual RegistryEmergencyRecoveryPreparation prepareEmergencyRecovery(const QString& emergencyCode) = 0;
};
