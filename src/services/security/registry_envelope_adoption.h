#pragma once

#include "services/security/active_epoch_key.h"

#include <functional>
#include <memory>
#include <optional>

class DeviceKeyGateway;
class EpochKeyStore;
class KeyEnvelopeService;
class KeyEnvelopeV2Codec;
class ProtocolV2Crypto;
class RegistryDeviceEnvelopeService;

// The one way to the clinic's current epoch key: the store's active key when it is
// suitable, else the envelope the registry keeps for this device, checked (recipient,
// clinic, epoch, a signer the registry vouches for), opened with this device's own
// agreement key and stored; then the answer comes from the store. After an emergency
// recovery (an envelope from the offline recovery coordinator) the archive key
// transfers that come with it bring every older epoch key too.
//
// The caller sees a key, or the store's EpochKeyUnavailable / EpochRollbackRejected of
// its first read; why an adoption did not succeed is not reported. An exception of
// ensureAuthorized passes unchanged from wherever it is called.
class RegistryEnvelopeAdoption {
public:
    struct Expectations {
        std::optional<QString> expectedDeviceId;
        std::optional<qint64> expectedEpoch;
        std::function<void()> ensureAuthorized;
    };

    RegistryEnvelopeAdoption(std::shared_ptr<RegistryDeviceEnvelopeService> registry,
                             std::shared_ptr<KeyEnvelopeService> envelopes, std::shared_ptr<EpochKeyStore> store,
                             std::shared_ptr<DeviceKeyGateway> gateway, const KeyEnvelopeV2Codec& codec,
                             const ProtocolV2Crypto& crypto);

    ActiveEpochKey requireActive(const QString& clinicId, qint64 minimumEpoch, const Expectations& expectations = {});

private:
    ActiveEpochKey readFromStore(const QString& clinicId, qint64 minimumEpoch, const Expectations& expectations);
    bool adoptDeliveredEnvelope(const QString& clinicId, const Expectations& expectations);
    bool tryAdopt(const QString& clinicId, const Expectations& expectations);

    std::shared_ptr<RegistryDeviceEnvelopeService> _registry;
    std::shared_ptr<KeyEnvelopeService> _envelopes;
    std::shared_ptr<EpochKeyStore> _store;
    std::shared_ptr<DeviceKeyGateway> _gateway;
    const KeyEnvelopeV2Codec& _codec;
    const ProtocolV2Crypto& _crypto;
};
