/*
 * Both changes run through the same fixed sequence, with the session refreshed by the lifecycle
 * coordinator as the baseline for everything after it. The baseline supplies the revision that
 * goes into the authorization request, the revision and key epoch that the sealed authorization
 * must carry, and the values that the returned session is compared with. The registry call is
 * handed to the gateway as a callback, so it runs only with a sealed authorization in hand. Each
 * failed check leaves through mismatch(), whose code names the step that failed.
 */
#include "services/registry/default_registry_device_admin_coordinator.h"

#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {
[[noreturn]] void mismatch(const char* code) { throw RegistryAuthorizationMismatch(QString::fromLatin1(code)); }

// Accepts lower-case UUID text whose third group starts with 4 and whose fourth starts with 8, 9,
// a or b. The pattern is a static local, so it is built once, on first use, and shared by later
// calls.
bool isVersion4(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// Compares the clinic, tenant, device, status and Google binding, which neither change may touch.
// The revision, key epoch, administrator flag, device counts and transportAuthorizedAt are left
// out because each caller has its own rule for them.
bool sameStanding(const RegistrySession& a, const RegistrySession& b)
{
    return a.clinicId == b.clinicId && a.tenantId == b.tenantId && a.deviceId == b.deviceId && a.status == b.status
           && a.googleSubject == b.googleSubject && a.googleDisplayEmail == b.googleDisplayEmail
           && a.googleBindingGeneration == b.googleBindingGeneration;
}
}  // namespace

DefaultRegistryDeviceAdminCoordinator::DefaultRegistryDeviceAdminCoordinator(
    std::shared_ptr<DefaultRegistryActionBindingFactory> bindings, std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
    std::shared_ptr<DefaultActionAuthorizationGateway> gateway, std::shared_ptr<DefaultRegistryDeviceService> devices,
    std::function<QString()> uuids)
    : _bindings(std::move(bindings)),
      _lifecycle(std::move(lifecycle)),
      _gateway(std::move(gateway)),
      _devices(std::move(devices)),
      _uuids(std::move(uuids))
{
}

RegistrySession DefaultRegistryDeviceAdminCoordinator::revokeDevice(const QString& target)
{
    // The target is checked before an operation id is drawn, so a malformed id costs nothing and
    // reaches no collaborator.
    if (!IdentifierValidators::isCanonicalLowercaseUuid(target))
        mismatch("target_device_id");
    const QString operation = _uuids();
    if (!isVersion4(operation))
        mismatch("operation_id");
    const RegistryActionBinding binding = _bindings->beginNormalRevocation(target);
    // The refresh comes before the authority checks and the request, since both take their values
    // from s. An older session would put an outdated revision into the request and make the
    // comparison after the call fail.
    const RegistrySession s = _lifecycle->refresh();
    if (!s.isAuthorized() || !s.isAdmin)
        mismatch("device_admin_authority");
    // This comparison needs s.deviceId, so it can't stand with the check of the target's form at
    // the top.
    if (target == s.deviceId)
        mismatch("self_revocation");
    const ActionAuthorizationRequest request{HighRiskActionKind::beginNormalRevocation, operation,
                                             QStringLiteral("registry_device"),          target,
                                             s.authorizationRevision,                   binding.serverArgumentDigest()};
    // The callback captures operation, s and target by reference, so it is valid only while this
    // method is running. It compares the sealed values with the request before it touches the
    // device service; a mismatch therefore stops the revocation before it is sent.
    const std::function<RegistrySession(const SealedActionAuthorization&)> call = [&](const SealedActionAuthorization& sealed) {
        if (sealed.idempotencyKey != operation || sealed.authorizationRevision != s.authorizationRevision
            || sealed.keyEpoch != s.keyEpoch)
            mismatch("sealed_authorization");
        return _devices->beginNormalRevocation(sealed, operation, target);
    };
    const RegistrySession n = _gateway->authorizeRegistryAndCommit(binding, call, request);
    // The revision must rise by exactly one, and the authorized and pending counts together must
    // fall by one with neither rising. From 3 authorized and 1 pending, both 2 and 1 or 3 and 0
    // pass; from 2 and 2, a result of 3 and 0 has the right sum but is refused because the
    // authorized count rose.
    const bool expected = n.authorizationRevision == s.authorizationRevision + 1 && sameStanding(n, s)
                          && n.isAdmin == s.isAdmin && n.keyEpoch == s.keyEpoch
                          && n.authorizedDeviceCount + n.pendingDeviceCount
                                 == s.authorizedDeviceCount + s.pendingDeviceCount - 1
                          && n.authorizedDeviceCount <= s.authorizedDeviceCount
                          && n.pendingDeviceCount <= s.pendingDeviceCount
                          && n.transportAuthorizedAt != s.transportAuthorizedAt;
    // The gateway has already returned here, so this exception reports an unexpected result and
    // does not undo the revocation.
    if (!expected)
        mismatch("revocation_result");
    return n;
}

RegistrySession DefaultRegistryDeviceAdminCoordinator::setDeviceAdmin(bool isAdmin, const QString& target)
{
    if (!IdentifierValidators::isCanonicalLowercaseUuid(target))
        mismatch("target_device_id");
    const QString operation = _uuids();
    if (!isVersion4(operation))
        mismatch("operation_id");
    const RegistryActionBinding binding = _bindings->setAdmin(isAdmin, target);
    const RegistrySession s = _lifecycle->refresh();
    // This device must itself be an administrator, but unlike in revokeDevice its own id is not
    // refused as the target.
    if (!s.isAuthorized() || !s.isAdmin)
        mismatch("device_admin_authority");
    const ActionAuthorizationRequest request{HighRiskActionKind::changeDeviceRole, operation,
                                             QStringLiteral("registry_device"),     target,
                                             s.authorizationRevision,              binding.serverArgumentDigest()};
    const std::function<RegistrySession(const SealedActionAuthorization&)> call = [&](const SealedActionAuthorization& sealed) {
        if (sealed.idempotencyKey != operation || sealed.authorizationRevision != s.authorizationRevision
            || sealed.keyEpoch != s.keyEpoch)
            mismatch("sealed_authorization");
        return _devices->setDeviceAdmin(sealed, operation, true, target);
    };
    const RegistrySession n = _gateway->authorizeRegistryAndCommit(binding, call, request);
    const bool expected = n.authorizationRevision == s.authorizationRevision + 1 && sameStanding(n, s)
                          && n.isAdmin == (target == s.deviceId ? true : s.isAdmin) && n.keyEpoch == s.keyEpoch
                          && n.authorizedDeviceCount == s.authorizedDeviceCount
                          && n.pendingDeviceCount == s.pendingDeviceCount
                          && n.transportAuthorizedAt != s.transportAuthorizedAt;
    if (!expected)
        mismatch("device_admin_result");
    return n;
}
