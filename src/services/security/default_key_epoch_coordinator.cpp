#include "services/security/default_key_epoch_coordinator.h"

#include "runtime/byte_codecs.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_epoch_rotation_port.h"
#include "services/security/epoch_activation_failed.h"
#include "services/security/epoch_activation_invalid.h"
#include "services/security/epoch_key_store.h"
#include "services/security/epoch_preparation_invalid.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/epoch_roster_changed.h"
#include "services/security/epoch_rotation_in_progress.h"
#include "services/security/key_envelope_service.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"

#include <QRegularExpression>
#include <set>

namespace {

constexpr qint64 kMaximumEpoch = 9'007'199'254'740'991LL;

bool isKeyId(const QString& text)
{
    return text.size() == 64 && ByteCodecs::isLowerHex(text);
}

bool isReason(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]+$"));
    return pattern.match(text).hasMatch();
}

}  // namespace

DefaultKeyEpochCoordinator::DefaultKeyEpochCoordinator(std::shared_ptr<RegistryEpochRotationPort> port,
                                                       std::shared_ptr<EpochKeyStore> store,
                                                       std::shared_ptr<KeyEnvelopeService> envelopes,
                                                       const ProtocolV2Crypto& crypto, const KeyEnvelopeV2Codec& codec)
    : _port(std::move(port)), _store(std::move(store)), _envelopes(std::move(envelopes)), _crypto(crypto), _codec(codec)
{
}

ActiveEpochKey DefaultKeyEpochCoordinator::rotate(const EpochRotationRequest& request)
{
    std::promise<ActiveEpochKey> promise;
    std::unique_lock lock(_mutex);
    if (_inFlight) {
        if (!_inFlightRequest->sameRotation(request.prepare))
            throw EpochRotationInProgress();
        const std::shared_future<ActiveEpochKey> joined = *_inFlight;
        lock.unlock();
        return joined.get().snapshot();
    }
    _inFlight = promise.get_future().share();
    _inFlightRequest = request.prepare;
    lock.unlock();
    const auto settle = [this] {
        std::lock_guard lock(_mutex);
        _inFlight.reset();
        _inFlightRequest.reset();
    };
    try {
        ActiveEpochKey key = runRotation(request.prepare);
        promise.set_value(key.snapshot());
        settle();
        return key;
    } catch (...) {
        promise.set_exception(std::current_exception());
        settle();
        throw;
    }
}

void DefaultKeyEpochCoordinator::validatePreparation(const EpochPrepareRequest& request,
                                                     const EpochPreparation& preparation) const
{
    const RegisteredDeviceKeys& coordinator = preparation.coordinator();
    if (!SecureRandom::isCanonicalUuid(preparation.pendingId()) || preparation.priorEpoch() != request.priorEpoch ||
        preparation.nextEpoch() != preparation.priorEpoch() + 1 || preparation.nextEpoch() > kMaximumEpoch ||
        coordinator.clinicId() != request.clinicId || preparation.rosterDigest().size() != 32 ||
        preparation.deviceRecipients().isEmpty())
        throw EpochPreparationInvalid();
    // The coordinator's registered keys.
    const RegisteredPresenceKey& presence = coordinator.presenceKey();
    if (!SecureRandom::isCanonicalUuid(coordinator.clinicId()) || !SecureRandom::isCanonicalUuid(coordinator.deviceId()) ||
        coordinator.keyGeneration() < 1 || coordinator.keyGeneration() > kMaximumEpoch ||
        !isKeyId(coordinator.signingKeyId()) || !isKeyId(coordinator.agreementKeyId()) || !isKeyId(presence.keyId()))
        throw EpochPreparationInvalid();
    (void)ProtocolV2Spki::parseP256(coordinator.signingSpki());
    (void)ProtocolV2Spki::parseP256(coordinator.agreementSpki());
    if (presence.algorithm() == UserPresenceAlgorithm::rs256)
        (void)ProtocolV2Spki::parseRsa2048(presence.presenceSpki());
    else
        (void)ProtocolV2Spki::parseP256(presence.presenceSpki());
    if (coordinator.signingKeyId() != keyIdForSpki(coordinator.signingSpki(), _crypto) ||
        coordinator.agreementKeyId() != keyIdForSpki(coordinator.agreementSpki(), _crypto) ||
        presence.keyId() != keyIdForSpki(presence.presenceSpki(), _crypto))
        throw EpochPreparationInvalid();
    if (coordinator.signingKeyId() == coordinator.agreementKeyId() || coordinator.signingKeyId() == presence.keyId() ||
        coordinator.agreementKeyId() == presence.keyId() ||
        constantTimeBytesEqual(coordinator.signingSpki(), coordinator.agreementSpki()) ||
        constantTimeBytesEqual(coordinator.signingSpki(), presence.presenceSpki()) ||
        constantTimeBytesEqual(coordinator.agreementSpki(), presence.presenceSpki()))
        throw EpochPreparationInvalid();
    // The device recipients.
    std::set<QString> ids;
    std::set<QString> keyIds;
    int coordinatorEntries = 0;
    for (const EpochRecipient& r : preparation.deviceRecipients()) {
        _codec.validateRecipient(r);
        if (r.recipientType() != KeyEnvelopeRecipientType::device || !ids.insert(r.recipientId()).second ||
            !keyIds.insert(r.recipientKeyId()).second)
            throw EpochPreparationInvalid();
        if (r.recipientId() == coordinator.deviceId()) {
            if (r.recipientKeyId() != coordinator.agreementKeyId() ||
                !constantTimeBytesEqual(r.agreementSpki(), coordinator.agreementSpki()))
                throw EpochPreparationInvalid();
            ++coordinatorEntries;
        }
    }
    if (coordinatorEntries != 1)
        throw EpochPreparationInvalid();
    const EpochRecipient& recovery = preparation.recoveryRecipient();
    _codec.validateRecipient(recovery);
    if (recovery.recipientType() != KeyEnvelopeRecipientType::offlineRecovery ||
        recovery.recipientId() != recovery.recipientKeyId() || keyIds.count(recovery.recipientKeyId()))
        throw EpochPreparationInvalid();
}

ActiveEpochKey DefaultKeyEpochCoordinator::runRotation(const EpochPrepareRequest& request)
{
    if (!SecureRandom::isCanonicalUuid(request.clinicId) || request.priorEpoch < 0 ||
        request.priorEpoch > kMaximumEpoch - 1 || !isReason(request.reason) ||
        !SecureRandom::isCanonicalUuid(request.idempotencyKey))
        throw EpochPreparationInvalid();
    if (request.priorEpoch < _store->minimumAcceptedEpoch(request.clinicId))
        throw EpochRollbackRejected();
    const EpochPreparation preparation = _port->prepareEpochRotation(request);
    try {
        validatePreparation(request, preparation);
    } catch (const std::exception&) {
        throw EpochPreparationInvalid();
    }
    QByteArray drawn = _crypto.randomBytes(32);
    const SecureBuffer key = SecureBuffer::takeFrom(drawn);
    if (key.size() != 32)
        throw EpochActivationInvalid();
    const QByteArray commitment = epochKeyCommitment(key.view(), _crypto);
    const RegisteredDeviceKeys& coordinator = preparation.coordinator();
    const KeyEnvelopeContext context(request.clinicId, preparation.pendingId(), preparation.nextEpoch(),
                                     coordinator.deviceId(), coordinator.signingKeyId(), commitment);
    QList<KeyEnvelopeV2> deviceEnvelopes;
    for (const EpochRecipient& r : preparation.deviceRecipients())
        deviceEnvelopes.append(_envelopes->wrap(context, key.view(), r));
    const KeyEnvelopeV2 recoveryEnvelope = _envelopes->wrap(context, key.view(), preparation.recoveryRecipient());
    const EpochActivationRequest activation(preparation, commitment, deviceEnvelopes, recoveryEnvelope);

    std::optional<ActivatedEpoch> activated;
    std::exception_ptr firstFailure;
    for (int attempt = 0; attempt < 2 && !activated; ++attempt) {
        try {
            activated = _port->activateEpochRotation(activation);
        } catch (const EpochRosterChanged&) {
            throw;
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (!activated) {
        try {
            std::rethrow_exception(firstFailure);
        } catch (const EpochActivationInvalid&) {
            throw;
        } catch (...) {
            throw EpochActivationFailed();
        }
    }
    if (activated->clinicId() != request.clinicId || activated->epoch() != preparation.nextEpoch() ||
        !constantTimeBytesEqual(activated->commitment(), commitment))
        throw EpochActivationInvalid();
    const ActiveEpochKey active(request.clinicId, preparation.nextEpoch(), key.view(), commitment);
    _store->storeActivated(active);
    _store->advanceMinimumAcceptedEpoch(request.clinicId, active.epoch());
    _port->confirmDeviceEnvelope(DeviceEnvelopeConfirmation(preparation.pendingId(), active.epoch(), commitment));
    return active.snapshot();
}
