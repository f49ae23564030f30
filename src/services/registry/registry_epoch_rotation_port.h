#pragma once

#include "services/registry/activated_epoch.h"
#include "services/registry/epoch_preparation.h"
#include "services/security/device_envelope_confirmation.h"
#include "services/security/epoch_activation_request.h"
#include "services/security/epoch_prepare_request.h"

// The registry side of an epoch rotation: prepare (administrator action), activate with
// every envelope at once (administrator action; repeated safely), and the confirmation
// of this device's envelope (an empty operation in this system).
class RegistryEpochRotationPort {
public:
    virtual ~RegistryEpochRotationPort() = default;
    virtual EpochPreparation prepareEpochRotation(const EpochPrepareRequest& request) = 0;
    virtual ActivatedEpoch activateEpochRotation(const EpochActivationRequest& request) = 0;
    virtual void confirmDeviceEnvelope(const DeviceEnvelopeConfirmation& confirmation) = 0;
};
