#pragma once

#include "services/clinical_resources/clinical_resource_capability_signer.h"

class DeviceKeyGateway;

// The device-key gateway as the capability signer sees it: the signing key's public half
// from the gateway's key bundle (created on first use) and the gateway's signing call.
// Failures of the gateway pass through unchanged.
class GatewayCapabilityDeviceKeys final : public ClinicalResourceCapabilityDeviceKeys {
public:
    explicit GatewayCapabilityDeviceKeys(DeviceKeyGateway& gateway);

    ClinicalResourceCapabilityKeyBundle ensureDevicePublicKeyBundle() override;
    QByteArray signDeviceMessage(const QByteArray& message) override;

private:
    DeviceKeyGateway& _gateway;
};
