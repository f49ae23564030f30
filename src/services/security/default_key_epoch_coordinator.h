#pragma once

#include "services/security/key_epoch_coordinator.h"

#include <future>
#include <memory>
#include <mutex>
#include <optional>

class EpochKeyStore;
class EpochPreparation;
class KeyEnvelopeService;
class KeyEnvelopeV2Codec;
class ProtocolV2Crypto;
class RegistryEpochRotationPort;

// The rotation on an administrator device: the registry prepares it, this device (its
// coordinator) draws the next epoch key, wraps it for every device of the clinic and
// for the offline recovery key, has the registry activate it with all envelopes at
// once (one second attempt), and then stores it as the active epoch with its floor.
// Single flight: an equal request joins the running rotation, another one is refused
// with EpochRotationInProgress.
class DefaultKeyEpochCoordinator final : public KeyEpochCoordinator {
public:
    DefaultKeyEpochCoordinator(std::shared_ptr<RegistryEpochRotationPort> port, std::shared_ptr<EpochKeyStore> store,
                               std::shared_ptr<KeyEnvelopeService> envelopes, const ProtocolV2Crypto& crypto,
                               const KeyEnvelopeV2Codec& codec);

    ActiveEpochKey rotate(const EpochRotationRequest& request) override;

private:
    ActiveEpochKey runRotation(const EpochPrepareRequest& request);
    void validatePreparation(const EpochPrepareRequest& request, const EpochPreparation& preparation) const;

    std::shared_ptr<RegistryEpochRotationPort> _port;
    std::shared_ptr<EpochKeyStore> _store;
    std::shared_ptr<KeyEnvelopeService> _envelopes;
    const ProtocolV2Crypto& _crypto;
    const KeyEnvelopeV2Codec& _codec;
    std::mutex _mutex;
    std::optional<std::shared_future<ActiveEpochKey>> _inFlight;
    std::optional<EpochPrepareRequest> _inFlightRequest;
};
