/*
 * Forwards to a gateway held by reference, which must outlive this object; the bundle call reduces
 * one snapshot to its signing SPKI, key id and generation, so the three belong together.
 */
#include "services/clinical_resources/gateway_capability_device_keys.h"

#include "services/security/device_key_gateway.h"

GatewayCapabilityDeviceKeys::GatewayCapabilityDeviceKeys(DeviceKeyGateway& gateway) : _gateway(gateway) {}

ClinicalResourceCapabilityKeyBundle GatewayCapabilityDeviceKeys::ensureDevicePublicKeyBundle()
{
    const DevicePublicKeyBundle bundle = _gateway.ensureKeyBundle().snapshot();
    return {bundle.signingSpki(), bundle.signingKeyId(), bundle.keyGeneration()};
}

QByteArray GatewayCapabilityDeviceKeys::signDeviceMessage(const QByteArray& message)
{
    return _gateway.signDeviceMessage(QByteArrayView(message));
}
