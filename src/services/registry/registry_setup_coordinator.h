#pragma once

#include "services/registry/registry_device_platform.h"
#include "services/registry/registry_emergency_recovery_preparation.h"
#include "services/registry/registry_enrollment_result.h"
#include "services/registry/registry_session.h"
#include "services/registry/registry_setup_attempt.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class DefaultDeviceEnrollmentCrypto;
class DefaultRegistryBootstrapRpc;
class DefaultRegistryDeviceEnrollmentRpc;
class DefaultRegistryEmergencyRecoveryRpc;
class DefaultRegistryEnrollmentRpc;
class DefaultRegistryLifecycleCoordinator;
class SecureRegistryDeviceBindingStore;
class SecureRegistryEnrolledPresenceKeyStore;

// Device setup with the clinic registry: enrol this installation with a clinic join code,
// prove possession of its keys, become the first administrator with a bootstrap code or wait
// for an administrator's approval, and confirm the authorised session.
//
// Every call is synchronous (run it off the UI thread, as every registry call) and
// thread-safe; enrollment steps run one at a time. Until `configure` (and after `clear`) every
// call fails with RegistrySetupUnavailable "not_configured": the registry is not wired.
class RegistrySetupCoordinator {
public:
    struct Dependencies {
        std::shared_ptr<DefaultRegistryBootstrapRpc> bootstrap;
        std::shared_ptr<SecureRegistryDeviceBindingStore> bindings;
        std::shared_ptr<DefaultRegistryDeviceEnrollmentRpc> deviceEnrollment;
        // Null when emergency recovery is not wired.
        std::shared_ptr<DefaultRegistryEmergencyRecoveryRpc> emergencyRecovery;
        std::shared_ptr<DefaultRegistryEnrollmentRpc> enrollment;
        std::shared_ptr<DefaultDeviceEnrollmentCrypto> enrollmentCrypto;
        std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
        // The presence key this installation enrolled (checked before a proof; cleared on release).
        std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> presenceKeys;
        // Forgets the device-key custody choice when the binding is released (may be empty).
        std::function<void()> clearKeyCustodyChoice;
        // This device's UTC clock (for the registry clock offset).
        std::shared_ptr<const Clock> clock;
        // Takes up the clinic key once the session is authorized: the first administrator makes
        // epoch 1, a device approved later adopts the envelope delivered to it (may be empty).
        // Its failure does not undo the authorization; it is logged by its type and retried by
        // the next approval, delivery or adoption.
        std::function<void(const RegistrySession&)> adoptClinicKey;
    };

    RegistrySetupCoordinator();
    ~RegistrySetupCoordinator();
    RegistrySetupCoordinator(const RegistrySetupCoordinator&) = delete;
    RegistrySetupCoordinator& operator=(const RegistrySetupCoordinator&) = delete;

    // Stores the collaborators (every one but emergencyRecovery is required: StateError
    // "registry_setup_incomplete").
    void configure(Dependencies dependencies);
    // Back to "not_configured" (the registry runtime was disposed).
    void clear();
    bool isConfigured() const;

    // Refreshes the registry session through the lifecycle and answers it. Fails with
    // RegistryCredentialUnavailable (a device that never enrolled, or a damaged credential),
    // RegistryAuthorizationUnavailable (an unreachable registry or a time-out: the cause's text),
    // RegistryAuthorizationDenied (code), RegistryAuthorizationMismatch. A session that is not
    // "authorized" is answered as it is: the caller decides what it means. An authorized one
    // takes up the clinic key first (`adoptClinicKey`), so a start or a setup poll finishes a
    // first epoch a crash left prepared and adopts an envelope delivered meanwhile; its failure
    // is only logged.
    RegistrySession refreshAuthorizedSession();

    // Enrols this installation: `deviceName` already trimmed, 1..128 characters; `joinCode`
    // the clinic join code (RegistryEnrollmentInvalid "input" otherwise). Binds the
    // installation to the pending device id. RegistryEnrollmentInvalid ("installation_id",
    // "device_proof", "device_keys", "platform"), RegistryDeviceBindingUnavailable
    // ("device_replaced", "storage"), RegistryAuthorizationDenied (code, e.g.
    // "registry_idempotency_conflict").
    RegistryEnrollmentResult beginEnrollment(const QString& deviceName, const QString& joinCode,
                                             RegistryDevicePlatform platform = RegistryDevicePlatform::windows);

    // A pending enrollment with a non-blank bootstrap code runs the first-administrator
    // bootstrap, then refreshes the session; an authorised one refreshes the session; any
    // other answers the attempt without a session. The session must be of the result's clinic
    // and device and "authorized" (RegistrySetupUnavailable "session_binding").
    // RegistryBootstrapInvalid (reason), RegistryBootstrapStateUnavailable (reason),
    // RegistryAuthorizationDenied (e.g. "registry_bootstrap_denied").
    RegistrySetupAttempt authorizeEnrollment(const RegistryEnrollmentResult& result,
                                             const QString& bootstrapCode = QString());

    // Fetches an enrollment challenge, records the registry clock offset, checks the
    // challenge, asks the person at the device to confirm (user presence) and submits the
    // proof of the device's keys, then checks the receipt. DeviceUserPresenceRefused,
    // DeviceCryptoUnavailable, EnrollmentSignatureMismatch, EnrollmentKeyMismatch,
    // EnrollmentChallengeExpired, EnrollmentChallengeInvalid, RegistryDeviceEnrollmentInvalid
    // (reason), RegistryAuthorizationDenied (code), RegistryCallTimeout.
    void submitEnrollmentProof();

    // This device's UTC time minus the registry's, from the latest enrollment challenge.
    std::optional<std::chrono::microseconds> registryClockOffset() const;

    // Removes this installation's registry device binding (RegistryDeviceBindingUnavailable
    // "storage" when that cannot be confirmed; the binding is then restored), tears the
    // registry lifecycle down and forgets the device-key custody choice. Clinic records stay.
    void releaseDeviceBinding();

    bool isEmergencyRecoveryWired() const;
    // RegistryEmergencyRecoveryUnavailable on every failure of the call;
    // RegistrySetupUnavailable "not_configured" when it is not wired.
    RegistryEmergencyRecoveryPreparation prepareEmergencyRecovery(const QString& emergencyCode);

private:
    Dependencies requireConfigured() const;

    mutable std::mutex _mutex;
    std::optional<Dependencies> _dependencies;
    std::optional<std::chrono::microseconds> _clockOffset;
    // One enrollment step at a time.
    std::mutex _stepMutex;
};
