/*
 * Runs device setup by passing each step to collaborators supplied through configure. A call first
 * copies the wiring under _mutex and then works on its copy, so network and storage work never
 * holds that lock. _stepMutex, held for a whole enrollment step, keeps enrollment, authorization,
 * proof and release from overlapping. The usual path is beginEnrollment, submitEnrollmentProof,
 * then authorizeEnrollment or refreshAuthorizedSession, which also take up the clinic key once the
 * session is authorized.
 */
#include "services/registry/registry_setup_coordinator.h"

#include <QDebug>

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/registry/default_device_enrollment_crypto.h"
#include "services/registry/default_registry_bootstrap_rpc.h"
#include "services/registry/default_registry_device_enrollment_rpc.h"
#include "services/registry/default_registry_emergency_recovery_rpc.h"
#include "services/registry/default_registry_enrollment_rpc.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/registry/secure_registry_enrolled_presence_key_store.h"

namespace {
// The clinic key once the session is authorized; a failure does not undo the authorization.
void takeUpClinicKey(const RegistrySetupCoordinator::Dependencies& d, const RegistrySession& session)
{
    // The callback is optional, and an empty std::function would throw when called.
    if (!d.adoptClinicKey)
        return;
    // Both callers hold _stepMutex here. It is not recursive, so the callback must not call an
    // enrollment step of the same coordinator on this thread.
    try {
        d.adoptClinicKey(session);
    } catch (...) {
        // Only the exception's type is logged, so message text from key handling stays out of the
        // log.
        qWarning().noquote() << "RegistrySetupCoordinator: clinic key not taken up yet ["
                             << HalvyraError::typeNameOf(std::current_exception()) << "]";
    }
}
void log(const QString& line) { DebugLog::print(u"registry-setup", line); }
}  // namespace

RegistrySetupCoordinator::RegistrySetupCoordinator() = default;
RegistrySetupCoordinator::~RegistrySetupCoordinator() = default;

void RegistrySetupCoordinator::configure(Dependencies dependencies)
{
    // The check comes before the lock and the move, so a refused set leaves the earlier wiring and
    // clock offset as they were.
    if (!dependencies.bootstrap || !dependencies.bindings || !dependencies.deviceEnrollment || !dependencies.enrollment
        || !dependencies.enrollmentCrypto || !dependencies.lifecycle || !dependencies.clock)
        throw StateError(QStringLiteral("registry_setup_incomplete"));
    std::lock_guard lock(_mutex);
    _dependencies = std::move(dependencies);
    // An offset measured against the previous wiring says nothing about the new one; it stays
    // empty until the next challenge.
    _clockOffset.reset();
}

void RegistrySetupCoordinator::clear()
{
    std::lock_guard lock(_mutex);
    _dependencies.reset();
    _clockOffset.reset();
}

bool RegistrySetupCoordinator::isConfigured() const
{
    std::lock_guard lock(_mutex);
    return _dependencies.has_value();
}

// Returns a copy, not a reference. Its shared pointers keep the collaborators alive when clear or
// configure runs on another thread in the middle of a call.
RegistrySetupCoordinator::Dependencies RegistrySetupCoordinator::requireConfigured() const
{
    std::lock_guard lock(_mutex);
    if (!_dependencies)
        throw RegistrySetupUnavailable(QStringLiteral("not_configured"));
    return *_dependencies;
}

RegistrySession RegistrySetupCoordinator::refreshAuthorizedSession()
{
    const Dependencies d = requireConfigured();
    // Only these two failures are translated, each keeping its message; a denial or a credential
    // failure from the lifecycle passes through unchanged.
    const RegistrySession session = [&] {
        try {
            return d.lifecycle->refresh();
        } catch (const RegistryTransportFailure& failure) {
            // The registry could not be reached or answered out of turn: it cannot confirm the device.
            throw RegistryAuthorizationUnavailable(failure.message());
        } catch (const RegistryCallTimeout& failure) {
            throw RegistryAuthorizationUnavailable(failure.message());
        }
    }();
    if (session.isAuthorized()) {
        // The refresh above runs without the step lock, so a slow registry does not hold up an
        // enrollment step. Only the key adoption has to wait its turn.
        std::lock_guard step(_stepMutex);
        takeUpClinicKey(d, session);
    }
    return session;
}

RegistryEnrollmentResult RegistrySetupCoordinator::beginEnrollment(const QString& deviceName, const QString& joinCode,
                                                                   RegistryDevicePlatform platform)
{
    const Dependencies d = requireConfigured();
    std::lock_guard step(_stepMutex);
    return d.enrollment->begin(deviceName, joinCode, platform);
}

RegistrySetupAttempt RegistrySetupCoordinator::authorizeEnrollment(const RegistryEnrollmentResult& result,
                                                                   const QString& bootstrapCode)
{
    const Dependencies d = requireConfigured();
    std::lock_guard step(_stepMutex);
    // Trimming comes first so that a code of blanks counts as no code: a pending result with "  "
    // is answered without a session, and no bootstrap call is made.
    const QString code = TextUtils::trim(bootstrapCode);
    // A code given with an already authorized result is ignored, and the flow goes straight to the
    // refresh.
    const bool bootstrap = result.isPending() && !code.isEmpty();
    if (bootstrap)
        d.bootstrap->bootstrap(result, code);
    else if (!result.isAuthorized())
        return RegistrySetupAttempt{result, std::nullopt};

    const RegistrySession session = d.lifecycle->refresh();
    // The refresh reports whichever device the stored credential belongs to, so the ids are
    // compared with the enrollment before the clinic key is touched. Without this, a binding
    // replaced meanwhile could pair one device's enrollment with another's session.
    if (session.clinicId != result.clinicId || session.deviceId != result.deviceId || !session.isAuthorized())
        throw RegistrySetupUnavailable(QStringLiteral("session_binding"));
    takeUpClinicKey(d, session);
    RegistrySetupAttempt attempt{result, session};
    // The result passed in may still say pending from before the bootstrap; the session has the
    // newer status and role.
    attempt.enrollment.status = session.status;
    attempt.enrollment.isAdmin = session.isAdmin;
    return attempt;
}

void RegistrySetupCoordinator::submitEnrollmentProof()
{
    const Dependencies d = requireConfigured();
    std::lock_guard step(_stepMutex);
    // Read before the challenge is requested, so an installation without a binding fails without a
    // registry call.
    const std::optional<RegistryDeviceBinding> binding = d.bindings->read();
    if (!binding)
        throw RegistryCredentialUnavailable();

    const DefaultRegistryDeviceEnrollmentRpc::IssuedChallenge issued = d.deviceEnrollment->issueChallenge();
    {
        std::lock_guard lock(_mutex);
        // Positive when this device is ahead: 12:00:05 here against 12:00:02 at the registry gives
        // 3,000,000 microseconds. It is stored before the proof is made, so it remains available
        // when a later step fails, for instance because the challenge looks expired.
        _clockOffset = std::chrono::microseconds(d.clock->now().micros() - issued.serverTime.micros());
    }
    const std::optional<RegisteredPresenceKey> enrolled =
        d.presenceKeys ? d.presenceKeys->keyFor(binding->deviceId) : std::nullopt;
    const DeviceEnrollmentCodec::Proof proof = d.enrollmentCrypto->prove(issued, binding->deviceId, enrolled);
    const DeviceEnrollmentCodec::Receipt receipt = d.deviceEnrollment->submitProof(proof);
    // The receipt is checked against the same challenge and proof that were sent, so one belonging
    // to another exchange is not taken as success.
    d.enrollmentCrypto->verifyReceipt(receipt, issued.challenge, proof);
}

// Empty until a challenge has been issued under the current wiring.
std::optional<std::chrono::microseconds> RegistrySetupCoordinator::registryClockOffset() const
{
    std::lock_guard lock(_mutex);
    return _clockOffset;
}

void RegistrySetupCoordinator::releaseDeviceBinding()
{
    const Dependencies d = requireConfigured();
    std::lock_guard step(_stepMutex);
    // This must come first: if it throws, the presence key, the custody choice and the lifecycle
    // are left untouched, and the device stays enrolled as before.
    d.bindings->release();
    // The binding is gone: what is left is best effort, and the teardown runs whatever fails.
    if (d.presenceKeys) {
        try {
            d.presenceKeys->clear();
        } catch (const std::exception&) {
            log(QStringLiteral("presence_key_clear_failed"));
        }
    }
    if (d.clearKeyCustodyChoice) {
        try {
            d.clearKeyCustodyChoice();
        } catch (const std::exception&) {
            log(QStringLiteral("custody_choice_clear_failed"));
        }
    }
    // Not wrapped like the two steps above, so a teardown failure reaches the caller although the
    // binding is already released.
    d.lifecycle->teardown();
}

bool RegistrySetupCoordinator::isEmergencyRecoveryWired() const
{
    std::lock_guard lock(_mutex);
    return _dependencies && _dependencies->emergencyRecovery;
}

RegistryEmergencyRecoveryPreparation RegistrySetupCoordinator::prepareEmergencyRecovery(const QString& emergencyCode)
{
    const Dependencies d = requireConfigured();
    // Tested on the copy, not through isEmergencyRecoveryWired, because the wiring could change
    // between the two calls.
    if (!d.emergencyRecovery)
        throw RegistrySetupUnavailable(QStringLiteral("not_configured"));
    // Does not take _stepMutex, so it can run alongside an enrollment step.
    return d.emergencyRecovery->prepare(emergencyCode);
}
