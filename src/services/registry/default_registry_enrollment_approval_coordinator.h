#pragma once

#include "services/registry/registry_session.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ActiveEpochKey;
class DefaultActionAuthorizationGateway;
class DefaultDeviceEnrollmentCrypto;
class DefaultRegistryActionBindingFactory;
class DefaultRegistryDeviceService;
class DefaultRegistryLifecycleCoordinator;
class DeviceKeyGateway;
class KeyEnvelopeService;
class KeyEnvelopeV2Codec;
class RegistryFirstEpochBootstrap;
struct PendingDeviceEvidence;

// An administrator's approval of a device that asked to join, and the delivery of the clinic
// key to it.
//  - `approvePendingDevice`: the id must be a canonical registry UUID
//    (RegistryAuthorizationMismatch "target_device_id"); this device must hold a fresh
//    authorized administrator session ("approval_authority"); the pending device's evidence is
//    fetched and verified against the keys it enrolled (DefaultDeviceEnrollmentCrypto) and must
//    be of that device (RegistryDeviceEnrollmentInvalid "evidence"); the approval is sealed
//    over {bundle_digest, challenge_digest, proof_digest, target_device_id} after the person
//    confirms, then the key is delivered.
//  - `publishDeviceEnvelope`: re-verifies the device ("envelope_authority" for a session that
//    is not an authorized administrator, "envelope_target" for a target that is not waiting for
//    or holding the key), takes the active key at the session's epoch ("envelope_epoch"), wraps
//    it for the device's enrolled agreement key and has the registry confirm it. No prompt; the
//    key copy is wiped with its holder. Right after an approval, evidence fetched again that is
//    the very evidence the approval verified (every key, challenge and signature byte alike) is
//    not verified a second time; anything else in it is. The envelope names the pending id of
//    the rotation that made the epoch, read from this device's own envelope header; it is kept
//    in memory for that clinic, epoch and key commitment (an epoch is made once), so that the
//    next delivery at the same epoch does not ask the registry again. A refused delivery drops it.
// Before either, a first administrator without a clinic key yet makes epoch 1. Synchronous.
class DefaultRegistryEnrollmentApprovalCoordinator {
public:
    using ActiveKeySource = std::function<ActiveEpochKey(const QString& clinicId, std::int64_t epoch)>;
    struct Dependencies {
        std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
        std::shared_ptr<DefaultRegistryDeviceService> devices;
        std::shared_ptr<DefaultActionAuthorizationGateway> gateway;
        std::shared_ptr<DefaultRegistryActionBindingFactory> bindings;
        std::shared_ptr<DefaultDeviceEnrollmentCrypto> enrollmentCrypto;
        std::shared_ptr<DeviceKeyGateway> deviceKeys;
        std::shared_ptr<KeyEnvelopeService> envelopes;
        std::shared_ptr<const KeyEnvelopeV2Codec> codec;
        std::shared_ptr<RegistryFirstEpochBootstrap> firstEpoch;
        ActiveKeySource activeKey;
        std::function<QString()> uuids;
    };

    explicit DefaultRegistryEnrollmentApprovalCoordinator(Dependencies dependencies);

    RegistrySession approvePendingDevice(const QString& deviceId);
    RegistrySession publishDeviceEnvelope(const QString& deviceId);

private:
    RegistrySession adminSession(const char* refusal);
    // `verified`: the evidence this approval has just verified, or nullptr.
    RegistrySession deliver(const QString& deviceId, const PendingDeviceEvidence* verified);
    // The pending id of the key's epoch (RegistryAuthorizationMismatch "envelope_epoch" when this
    // device's own envelope is not of that epoch).
    QString epochPendingId(const ActiveEpochKey& key);
    void forgetEpochPendingId();

    struct EpochOrigin {
        QString clinicId;
        std::int64_t epoch = 0;
        QByteArray commitment;
        QString pendingId;
    };

    Dependencies _d;
    std::mutex _originMutex;
    std::optional<EpochOrigin> _origin;  // under _originMutex
};
