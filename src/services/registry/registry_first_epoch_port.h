#pragma once

#include "services/registry/registry_epoch_rotation_port.h"

#include <memory>

class DefaultRegistryDeviceService;

// The registry side of a clinic's first epoch, for the first administrator: prepared and
// activated without an action ceremony (there is no clinic key yet to commit with), the
// device's credential and its bootstrapped administrator standing are the registry's check.
// Activation asked again after it took effect answers the epoch as activated.
class RegistryFirstEpochPort final : public RegistryEpochRotationPort {
public:
    explicit RegistryFirstEpochPort(std::shared_ptr<DefaultRegistryDeviceService> devices);

    EpochPreparation prepareEpochRotation(const EpochPrepareRequest& request) override;
    ActivatedEpoch activateEpochRotation(const EpochActivationRequest& request) override;
    void confirmDeviceEnvelope(const DeviceEnvelopeConfirmation& confirmation) override;

private:
    std::shared_ptr<DefaultRegistryDeviceService> _devices;
};
