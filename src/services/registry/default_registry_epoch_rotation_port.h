#pragma once

#include "services/registry/registry_epoch_rotation_port.h"

#include <QString>
#include <functional>
#include <memory>

class DefaultActionAuthorizationGateway;
class DefaultRegistryActionBindingFactory;
class DefaultRegistryDeviceService;
class DefaultRegistryLifecycleCoordinator;
class KeyEnvelopeV2Codec;

// The registry side of an administrator's epoch rotation, each step an action ceremony (so the
// person confirms twice):
//  - prepare: the session must show this device an authorized administrator of the request's
//    clinic at the prior epoch, and the idempotency key must be a version-4 UUID
//    (EpochPreparationInvalid otherwise, before any prompt); the sealed call's preparation must
//    show the next revision (RegistrySessionInvalid "result.binding");
//  - activate: a session already at the next epoch is answered from this device's own envelope
//    header; at the prior epoch the activation is sealed over the new commitment and the pending
//    id; "registry_epoch_roster_changed" is EpochRosterChanged; a session at any other epoch is
//    EpochActivationInvalid;
//  - confirming an envelope does nothing.
class DefaultRegistryEpochRotationPort final : public RegistryEpochRotationPort {
public:
    DefaultRegistryEpochRotationPort(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                     std::shared_ptr<DefaultActionAuthorizationGateway> gateway,
                                     std::shared_ptr<DefaultRegistryActionBindingFactory> bindings,
                                     std::shared_ptr<DefaultRegistryDeviceService> devices,
                                     std::shared_ptr<const KeyEnvelopeV2Codec> codec, std::function<QString()> uuids);

    EpochPreparation prepareEpochRotation(const EpochPrepareRequest& request) override;
    ActivatedEpoch activateEpochRotation(const EpochActivationRequest& request) override;
    void confirmDeviceEnvelope(const DeviceEnvelopeConfirmation& confirmation) override;

private:
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    std::shared_ptr<DefaultActionAuthorizationGateway> _gateway;
    std::shared_ptr<DefaultRegistryActionBindingFactory> _bindings;
    std::shared_ptr<DefaultRegistryDeviceService> _devices;
    std::shared_ptr<const KeyEnvelopeV2Codec> _codec;
    std::function<QString()> _uuids;
};
