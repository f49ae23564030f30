/*
 * Keeps a clinic's key epochs in memory so that tests can run whole rotations. Devices are
 * enrolled first, bootstrap() then publishes epoch 1, and later epochs arrive through a
 * RotationPort, which prepares and activates them. Every DeviceService and RotationPort holds a
 * reference to the same registry, so an activation through one port shows in the next fetch of
 * each service, and the registry must outlive them all. Tests steer failures and altered answers
 * through public fields and read the call counters.
 */
#pragma once

// A faithful in-process stand-in for the registry's side of epoch keys, until the
// registry client's local server takes these tests over: the clinic's device roster
// (the keys each device enrolled), its offline recovery key, the active key epoch and,
// per device, the envelope it keeps for the current epoch with the signers it vouches
// for. It prepares and activates rotations as the registry does (activation is
// idempotent: asked again at the next epoch, it answers from what it stored) and
// serves each device its own envelope.

#include "device_keys_test_support.h"

#include "runtime/state_error.h"
#include "services/registry/registry_device_envelope_service.h"
#include "services/registry/registry_epoch_rotation_port.h"
#include "services/security/epoch_activation_invalid.h"
#include "services/security/epoch_preparation_invalid.h"
#include "services/security/epoch_roster_changed.h"
#include "services/security/key_envelope_service.h"
#include "services/security/key_envelope_v2_codec.h"

#include <QList>
#include <map>
#include <memory>

namespace devicekeytest {

class InProcessRegistry {
public:
    explicit InProcessRegistry(QString clinicId) : clinicId(std::move(clinicId)), codec(crypto()) {}

    struct Device {
        QString deviceId;
        DevicePublicKeyBundle bundle;
    };

    void enroll(const QString& deviceId, const DevicePublicKeyBundle& bundle) { devices.push_back({deviceId, bundle}); }

    // Searches in enrollment order, so the first entry wins if an id was enrolled twice. An
    // unknown id throws, which means publish() and preparationFor() need a coordinator that is
    // already enrolled.
    RegisteredDeviceKeys keysOf(const QString& deviceId) const
    {
        for (const Device& d : devices) {
            if (d.deviceId == deviceId)
                return RegisteredDeviceKeys(clinicId, d.deviceId, d.bundle.keyGeneration(), d.bundle.signingSpki(),
                                            d.bundle.signingKeyId(), d.bundle.agreementSpki(), d.bundle.agreementKeyId(),
                                            RegisteredPresenceKey(d.bundle.userPresenceAlgorithm(),
                                                                  d.bundle.userPresenceKeyId(), d.bundle.userPresenceSpki()));
        }
        throw std::out_of_range("unknown device");
    }

    // The list follows enrollment order. Activation pairs envelopes with recipients by position,
    // so this order has to reach the caller unchanged.
    QList<EpochRecipient> deviceRecipients() const
    {
        QList<EpochRecipient> list;
        for (const Device& d : devices)
            list.append(EpochRecipient(KeyEnvelopeRecipientType::device, d.deviceId, d.bundle.agreementKeyId(),
                                       d.bundle.agreementSpki()));
        return list;
    }

    EpochRecipient recoveryRecipient() const
    {
        const QByteArray spki = spkiOf(200);
        // The key id serves as recipient id and as key id, because the codec refuses a recovery
        // recipient whose id is anything else, such as a UUID.
        const QString id = keyIdForSpki(spki, crypto());
        return EpochRecipient(KeyEnvelopeRecipientType::offlineRecovery, id, id, spki);
    }

    // The clinic's first epoch, wrapped by the first administrator for every device.
    void bootstrap(const QString& coordinatorId, KeyEnvelopeService& coordinatorEnvelopes, QByteArrayView key)
    {
        // Needs at least one enrolled device. The signing key id is taken from the first one, so
        // coordinatorId has to name that same device or the context would pair one device's id
        // with another's key.
        const DevicePublicKeyBundle& c = devices.front().bundle;
        const KeyEnvelopeContext context(clinicId, QStringLiteral("6d1f3b2a-0c4e-4f5a-8b9c-1d2e3f4a5b6c"), 1, coordinatorId,
                                         c.signingKeyId(), epochKeyCommitment(key, crypto()));
        // Keyed by recipient id, which for a device is its device id; fetchOwnEnvelope() looks
        // envelopes up by that id.
        std::map<QString, QByteArray> envelopes;
        for (const EpochRecipient& r : deviceRecipients())
            envelopes[r.recipientId()] = codec.encodeEnvelope(coordinatorEnvelopes.wrap(context, key, r));
        publish(1, envelopes, coordinatorId);
    }

    void publish(qint64 epoch, std::map<QString, QByteArray> envelopes, const QString& coordinatorId)
    {
        // The outgoing envelopes are filed under the old epoch before keyEpoch moves on. The first
        // publish therefore files an empty map under 0, and the step from epoch 1 to 2 files the
        // envelopes of epoch 1.
        history[keyEpoch] = current;
        keyEpoch = epoch;
        current = envelopes;
        const RegisteredDeviceKeys c = keysOf(coordinatorId);
        // Only the coordinator of the newest epoch is vouched for; the signers of earlier epochs
        // are dropped.
        signers.clear();
        signers.append(EnvelopeSignerKey(c.deviceId(), c.signingKeyId(), c.signingSpki()));
    }

    // The registry's device service for one device.
    class DeviceService final : public RegistryDeviceEnvelopeService {
    public:
        DeviceService(InProcessRegistry& registry, QString deviceId) : _registry(registry), _deviceId(std::move(deviceId)) {}
        std::optional<FetchedDeviceEnvelope> fetchOwnEnvelope() override
        {
            ++fetches;
            qint64 epoch = _registry.keyEpoch;
            const std::map<QString, QByteArray>* envelopes = &_registry.current;
            if (_registry.replayEpoch) {  // an attacker (or a stale cache) serves an old envelope
                epoch = *_registry.replayEpoch;
                // The current epoch is not in history until the next publish, so replayEpoch has
                // to name one that was already replaced; at() throws otherwise.
                envelopes = &_registry.history.at(epoch);
            }
            const auto it = envelopes->find(_deviceId);
            // Reached before the first publish, and by a device enrolled after the served epoch
            // was published.
            if (it == envelopes->end())
                return std::nullopt;
            FetchedDeviceEnvelope fetched;
            fetched.deviceId = _deviceId;
            fetched.keyEpoch = epoch;
            fetched.envelope = it->second;
            // The signers are the current ones even when an older envelope is replayed.
            fetched.signers = _registry.signers;
            fetched.archiveKeyTransfers = _registry.archiveKeyTransfers;
            fetched.archiveKeyTransfersDigest = _registry.archiveKeyTransfersDigest;
            return fetched;
        }
        int fetches = 0;

    private:
        InProcessRegistry& _registry;
        QString _deviceId;
    };

    // The rotation port as an administrator device sees it.
    class RotationPort final : public RegistryEpochRotationPort {
    public:
        RotationPort(InProcessRegistry& registry, QString deviceId) : _registry(registry), _deviceId(std::move(deviceId)) {}
        EpochPreparation prepareEpochRotation(const EpochPrepareRequest& request) override
        {
            ++prepares;
            // A request made against an outdated epoch is refused. Preparing changes nothing in
            // the registry except this port's counter, so it can be repeated.
            if (request.clinicId != _registry.clinicId || request.priorEpoch != _registry.keyEpoch)
                throw EpochPreparationInvalid();
            // The edit sees the regular answer, and only after the request has passed the checks.
            if (preparationEdit)
                return preparationEdit(_registry.preparationFor(_deviceId));
            return _registry.preparationFor(_deviceId);
        }
        ActivatedEpoch activateEpochRotation(const EpochActivationRequest& request) override
        {
            ++activations;
            // Thrown before any state changes, so a retry meets the same epoch. With failuresLeft
            // at 2, the first two activations throw and the third goes on.
            if (failuresLeft > 0) {
                --failuresLeft;
                throw StateError(QStringLiteral("registry_unreachable"));
            }
            if (rosterChanged)
                throw EpochRosterChanged();
            const EpochPreparation& p = request.preparation();
            // A repeat publishes nothing and returns the commitment of the request;
            // answerCommitment plays no part here. For a preparation from 1 to 2, epoch 1
            // activates, epoch 2 lands here and epoch 3 is refused below.
            if (_registry.keyEpoch == p.nextEpoch())
                return ActivatedEpoch(_registry.clinicId, p.nextEpoch(), request.commitment());
            if (_registry.keyEpoch != p.priorEpoch() || request.deviceEnvelopes().size() != p.deviceRecipients().size())
                throw EpochActivationInvalid();
            std::map<QString, QByteArray> envelopes;
            // Envelope i belongs to recipient i. Encoding comes before publish(), so an envelope
            // the codec refuses leaves the epoch as it was.
            for (qsizetype i = 0; i < p.deviceRecipients().size(); ++i)
                envelopes[p.deviceRecipients()[i].recipientId()] =
                    _registry.codec.encodeEnvelope(request.deviceEnvelopes()[i]);
            _registry.publish(p.nextEpoch(), envelopes, _deviceId);
            // By now the new epoch is published, so a differing answerCommitment alters only what
            // the caller is told.
            return ActivatedEpoch(_registry.clinicId, p.nextEpoch(),
                                  answerCommitment ? *answerCommitment : request.commitment());
        }
        void confirmDeviceEnvelope(const DeviceEnvelopeConfirmation&) override {}

        int prepares = 0;
        int activations = 0;
        int failuresLeft = 0;
        bool rosterChanged = false;
        std::optional<QByteArray> answerCommitment;
        std::function<EpochPreparation(const EpochPreparation&)> preparationEdit;

    private:
        InProcessRegistry& _registry;
        QString _deviceId;
    };

    EpochPreparation preparationFor(const QString& coordinatorId) const
    {
        // The epoch is padded to eight digits to complete the last UUID group: epoch 1 gives
        // 1e0f00000001. The id thus differs per epoch and repeats within one.
        return EpochPreparation(QStringLiteral("9a8b7c6d-5e4f-4a3b-9c2d-1e0f%1").arg(keyEpoch, 8, 10, QLatin1Char('0')),
                                keyEpoch, keyEpoch + 1, keysOf(coordinatorId), deviceRecipients(), recoveryRecipient(),
                                QByteArray(32, 'r'));
    }

    QString clinicId;
    KeyEnvelopeV2Codec codec;
    std::vector<Device> devices;
    // Stays 0 until the first publish.
    qint64 keyEpoch = 0;
    std::map<QString, QByteArray> current;
    std::map<qint64, std::map<QString, QByteArray>> history;
    QList<EnvelopeSignerKey> signers;
    std::optional<qint64> replayEpoch;
    // Served with every envelope after an emergency recovery.
    std::optional<QStringList> archiveKeyTransfers;
    std::optional<QString> archiveKeyTransfersDigest;
};

}  // namespace devicekeytest
