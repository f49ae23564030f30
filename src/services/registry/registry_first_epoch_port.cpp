/*
 * Serves the rotation port by forwarding prepare and activate to the shared device service,
 * prepare with just the clinic id and idempotency key; a device envelope confirmation is accepted
 * and changes nothing.
 */
#include "services/registry/registry_first_epoch_port.h"

#include "services/registry/default_registry_device_service.h"

RegistryFirstEpochPort::RegistryFirstEpochPort(std::shared_ptr<DefaultRegistryDeviceService> devices)
    : _devices(std::move(devices))
{
}

EpochPreparation RegistryFirstEpochPort::prepareEpochRotation(const EpochPrepareRequest& request)
{
    return _devices->prepareFirstEpoch(request.clinicId, request.idempotencyKey);
}

ActivatedEpoch RegistryFirstEpochPort::activateEpochRotation(const EpochActivationRequest& request)
{
    return _devices->activateFirstEpoch(request);
}

void RegistryFirstEpochPort::confirmDeviceEnvelope(const DeviceEnvelopeConfirmation&) {}
