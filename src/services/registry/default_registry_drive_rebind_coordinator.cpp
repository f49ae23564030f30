/*
 * Moves a clinic to another Google account in two steps: an authorized administrator's device
 * prepares the move for one e-mail, and a later claim turns the resulting pending id into this
 * device's new session. Preparation takes a fresh session as its baseline and holds both the
 * sealed authorization and the registry's answer against it. The claim then stops and refreshes
 * the lifecycle, so that it leaves the old account. Neither step stores anything in the object, so
 * the caller carries the pending id from one to the other.
 */
#include "services/registry/default_registry_drive_rebind_coordinator.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/text_utils.h"
#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {
[[noreturn]] void mismatch(const char* code) { throw RegistryAuthorizationMismatch(QString::fromLatin1(code)); }

// Accepts only the bare lower-case form, with 4 opening the third group and 8, 9, a or b the
// fourth; braces or capitals fail, so `_uuids` must supply ids in that form.
bool isVersion4(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}
}  // namespace

DefaultRegistryDriveRebindCoordinator::DefaultRegistryDriveRebindCoordinator(
    std::shared_ptr<DefaultRegistryActionBindingFactory> bindings, std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
    std::shared_ptr<DefaultActionAuthorizationGateway> gateway, std::shared_ptr<DefaultRegistryDeviceService> devices,
    std::function<QString()> uuids, const Clock& clock)
    : _bindings(std::move(bindings)),
      _lifecycle(std::move(lifecycle)),
      _gateway(std::move(gateway)),
      _devices(std::move(devices)),
      _uuids(std::move(uuids)),
      _clock(clock)
{
}

DriveRebindPreparation DefaultRegistryDriveRebindCoordinator::prepareRebind(const QString& email)
{
    // This one spelling goes into the binding, the call and the final comparison, so capitals or
    // outer spaces in the input cannot cause a mismatch later.
    const QString expected = TextUtils::trim(email).toLower();
    // The e-mail is checked before anything else is asked of the registry or the person.
    const RegistryActionBinding binding = _bindings->prepareDriveRebind(expected);
    const QString operation = _uuids();
    if (!isVersion4(operation))
        mismatch("operation_id");
    // Taken before the request is built: the revision and key epoch read here are what the seal
    // and the result must agree with.
    const RegistrySession s = _lifecycle->refresh();
    if (!s.isAdmin)
        mismatch("rebind_admin_required");
    if (!s.isAuthorized())
        mismatch("rebind_device_state");
    const ActionAuthorizationRequest request{HighRiskActionKind::rebindDriveAccount, operation,
                                             QStringLiteral("registry_clinic"),    s.clinicId,
                                             s.authorizationRevision,              binding.serverArgumentDigest()};
    using Prepared = DefaultRegistryDeviceService::PreparedDriveRebind;
    // Captures this method's locals by reference, so it must not be kept or run after the method
    // returns.
    const std::function<Prepared(const SealedActionAuthorization&)> call = [&](const SealedActionAuthorization& sealed) {
        // A seal for another operation, revision or key epoch throws here, before the registry is
        // asked to prepare anything.
        if (sealed.idempotencyKey != operation || sealed.authorizationRevision != s.authorizationRevision
            || sealed.keyEpoch != s.keyEpoch)
            mismatch("sealed_authorization");
        return _devices->prepareDriveRebind(sealed, operation, expected);
    };
    const Prepared answer = _gateway->authorizeRegistryAndCommit(binding, call, request);
    const RegistrySession& next = answer.session;
    const DriveRebindPreparation& prepared = answer.preparation;
    // Preparing raises the revision by exactly one (7 must become 8) but leaves the Google subject
    // and binding generation alone, since the account changes only with the claim. A preparation
    // that expires at this very moment is already refused.
    const bool expectedResult = next.clinicId == s.clinicId && next.tenantId == s.tenantId && next.deviceId == s.deviceId
                                && next.isAuthorized() && next.isAdmin
                                && next.authorizationRevision == s.authorizationRevision + 1
                                && next.keyEpoch == s.keyEpoch && next.googleSubject == s.googleSubject
                                && next.googleBindingGeneration == s.googleBindingGeneration
                                && prepared.expectedEmail == expected && _clock.now() < prepared.expiresAt;
    if (!expectedResult)
        mismatch("rebind_result");
    return prepared;
}

RegistrySession DefaultRegistryDriveRebindCoordinator::claimRebind(const QString& pendingId)
{
    if (!IdentifierValidators::isCanonicalLowercaseUuid(pendingId))
        mismatch("pending_id");
    RegistrySession n;
    try {
        n = _devices->claimDriveRebind(pendingId);
    } catch (const RegistryAuthorizationDenied&) {
        // A denial is the registry's definite answer, so it is passed on and not asked again. This
        // handler must stay ahead of the catch-all, which would otherwise repeat the call.
        throw;
    } catch (...) {
        DebugLog::print(QStringView(), QStringLiteral("Registry: the account move claim is asked again (")
                                           + HalvyraError::typeNameOf(std::current_exception()) + u')');
        // Any other failure may mean that only the reply was lost, so the same pending id is sent
        // once more; a second failure reaches the caller.
        n = _devices->claimDriveRebind(pendingId);
    }
    if (!n.isAuthorized() || n.deviceId != _devices->ownDeviceId())
        mismatch("claim_result");
    // The clinic's Google account changed: nothing held under the old one carries on.
    try {
        // From here on failures are only logged: the claim has succeeded, and an exception would
        // make a completed move look failed.
        _lifecycle->teardown();
    } catch (...) {
        DebugLog::print(QStringView(), QStringLiteral("Registry: a stop after the account move failed (")
                                           + HalvyraError::typeNameOf(std::current_exception()) + u')');
    }
    // Has its own try block, so the refresh is attempted even when the teardown failed. The caller
    // receives the claim's session, whatever happens here.
    try {
        (void)_lifecycle->refresh();
    } catch (...) {
        DebugLog::print(QStringView(), QStringLiteral("Registry: the session after the account move is not taken yet (")
                                           + HalvyraError::typeNameOf(std::current_exception()) + u')');
    }
    return n;
}
