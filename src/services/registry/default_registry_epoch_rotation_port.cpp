/*
 * Carries the two steps of a clinic key rotation, preparing the next epoch and activating it, to
 * the registry. Each step refreshes the session, compares it with the caller's request, and builds
 * a binding whose argument digest goes into the authorization request. The registry call itself
 * runs in a callback given to the gateway, which receives the sealed authorization. Activation can
 * also finish without a new authorization when the registry already stands at the next epoch.
 */
#include "services/registry/default_registry_epoch_rotation_port.h"

#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "services/security/epoch_activation_invalid.h"
#include "services/security/epoch_preparation_invalid.h"
#include "services/security/epoch_roster_changed.h"
#include "services/security/key_envelope_header.h"
#include "services/security/key_envelope_v2.h"
#include "services/security/key_envelope_v2_codec.h"

#include <QRegularExpression>

namespace {
bool isVersion4(const QString& text)
{
    // Lower-case hex only, with a third group starting with 4 and a fourth starting with 8, 9, a
    // or b: 4abc followed by 8def fits, while 1abc in the third place does not. The pattern is
    // static, so it is built once.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

const QString kTargetType = QStringLiteral("registry_clinic");
}  // namespace

DefaultRegistryEpochRotationPort::DefaultRegistryEpochRotationPort(
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle, std::shared_ptr<DefaultActionAuthorizationGateway> gateway,
    std::shared_ptr<DefaultRegistryActionBindingFactory> bindings, std::shared_ptr<DefaultRegistryDeviceService> devices,
    std::shared_ptr<const KeyEnvelopeV2Codec> codec, std::function<QString()> uuids)
    : _lifecycle(std::move(lifecycle)),
      _gateway(std::move(gateway)),
      _bindings(std::move(bindings)),
      _devices(std::move(devices)),
      _codec(std::move(codec)),
      _uuids(std::move(uuids))
{
}

EpochPreparation DefaultRegistryEpochRotationPort::prepareEpochRotation(const EpochPrepareRequest& request)
{
    const RegistrySession s = _lifecycle->refresh();
    // The session must still be at the epoch the caller wants to leave. If the request names prior
    // epoch 3 and the registry is already at 4, the preparation is refused before any
    // authorization is asked for.
    if (!s.isAuthorized() || !s.isAdmin || s.clinicId != request.clinicId || s.keyEpoch != request.priorEpoch
        || !isVersion4(request.idempotencyKey))
        throw EpochPreparationInvalid();
    const RegistryActionBinding binding = _bindings->prepareEpochRotation(request.priorEpoch, request.reason);
    // The caller's own idempotency key is the operation id here, so a caller that repeats a
    // preparation with the same key repeats the same operation.
    const ActionAuthorizationRequest action{HighRiskActionKind::prepareEpochRotation, request.idempotencyKey, kTargetType,
                                            s.clinicId, s.authorizationRevision, binding.serverArgumentDigest()};
    const std::function<EpochPreparation(const SealedActionAuthorization&)> prepare =
        [&](const SealedActionAuthorization& sealed) {
            // Key, revision and epoch must be those the request was built on; a change between the
            // refresh and the sealing stops the call before it reaches the registry.
            if (sealed.idempotencyKey != request.idempotencyKey || sealed.authorizationRevision != s.authorizationRevision
                || sealed.keyEpoch != s.keyEpoch)
                throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
            return _devices->prepareEpochRotation(sealed, request.idempotencyKey, s.clinicId, request.priorEpoch,
                                                  request.reason);
        };
    return _gateway->authorizeRegistryAndCommit(binding, prepare, action);
}

ActivatedEpoch DefaultRegistryEpochRotationPort::activateEpochRotation(const EpochActivationRequest& request)
{
    const EpochPreparation& p = request.preparation();
    const RegistrySession s = _lifecycle->refresh();
    // Has to come before the prior-epoch check below. Say a rotation goes from 3 to 4 and the
    // first answer is lost: the retry finds the session at 4, which the later check would refuse
    // because it expects 3.
    if (s.keyEpoch == p.nextEpoch()) {
        // Already activated (an earlier attempt's answer was lost): this device's own envelope says with what.
        const std::optional<FetchedDeviceEnvelope> own = _devices->fetchOwnEnvelope();
        if (!own || own->keyEpoch != p.nextEpoch())
            throw EpochActivationInvalid();
        const KeyEnvelopeHeader header = _codec->decodeHeader(_codec->decodeEnvelope(own->envelope).canonicalHeader());
        // The epoch inside the envelope is checked as well as the one reported beside it, and the
        // clinic must be the session's.
        if (header.epoch != p.nextEpoch() || header.clinicId != s.clinicId)
            throw EpochActivationInvalid();
        // The commitment is the one the envelope names, not the one in the request, so the caller
        // learns which key is in force.
        return ActivatedEpoch(s.clinicId, header.epoch, header.keyCommitment);
    }
    if (s.keyEpoch != p.priorEpoch() || !s.isAuthorized() || !s.isAdmin)
        throw EpochActivationInvalid();
    const RegistryActionBinding binding = _bindings->activateEpochRotation(request.commitment(), p.pendingId());
    // Unlike a preparation, each activation attempt that gets this far draws a new operation id; a
    // repeat after success is caught by the epoch comparison above instead.
    const QString operation = _uuids();
    const ActionAuthorizationRequest action{HighRiskActionKind::activateEpochRotation, operation, kTargetType, s.clinicId,
                                            s.authorizationRevision, binding.serverArgumentDigest()};
    // The callback holds references to locals of this method, so the gateway must have finished
    // with it by the time its call returns.
    const std::function<ActivatedEpoch(const SealedActionAuthorization&)> activate =
        [&](const SealedActionAuthorization& sealed) {
            if (sealed.idempotencyKey != operation || sealed.authorizationRevision != s.authorizationRevision
                || sealed.keyEpoch != s.keyEpoch)
                throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
            try {
                return _devices->activateEpochRotation(sealed, operation, request);
            } catch (const RegistryAuthorizationDenied& denied) {
                // Only the changed-roster denial gets its own type, so a caller can tell it from
                // other refusals; the rest pass on unchanged. The translation happens inside the
                // callback, so the exception passes through the gateway already translated.
                if (denied.is(RegistryAuthorizationDenied::Code::epochRosterChanged))
                    throw EpochRosterChanged();
                throw;
            }
        };
    return _gateway->authorizeRegistryAndCommit(binding, activate, action);
}

void DefaultRegistryEpochRotationPort::confirmDeviceEnvelope(const DeviceEnvelopeConfirmation&) {}
