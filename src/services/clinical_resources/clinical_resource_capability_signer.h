#pragma once

#include "services/clinical_resources/clinical_resource_capability_receipt.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>

class ClinicalResourceCapabilityLocalTrust;
class DeviceKeyGateway;

// The device signing key's public half as the receipt needs it.
struct ClinicalResourceCapabilityKeyBundle {
    QByteArray signingPublicKey;  // P-256 SubjectPublicKeyInfo
    QString signingKeyId;         // 64 lower-case hex: SHA-256 of the SPKI
    std::int64_t keyGeneration = 0;
};

// The two calls of the device-key gateway that signing a receipt needs. The gateway binds to
// this; tests use a software P-256 key.
class ClinicalResourceCapabilityDeviceKeys {
public:
    virtual ~ClinicalResourceCapabilityDeviceKeys() = default;
    // Ensures the device's keys exist and answers the public key bundle.
    virtual ClinicalResourceCapabilityKeyBundle ensureDevicePublicKeyBundle() = 0;
    // ECDSA P-256 over SHA-256 of message with the device signing key: raw r ‖ s.
    virtual QByteArray signDeviceMessage(const QByteArray& message) = 0;
};

// Signs a receipt: anything that turns an unsigned receipt into a signed one.
class ClinicalResourceCapabilitySigner {
public:
    virtual ~ClinicalResourceCapabilitySigner() = default;
    virtual ClinicalResourceCapabilityReceipt sign(const ClinicalResourceCapabilityReceipt& receipt) = 0;
    // The signature an unsigned receipt carries: 64 bytes, r = 1 and s = 1.
    static QByteArray placeholderSignature();
};

// The device signer: puts the device key's id and generation into the receipt, signs its
// signature input with the device key, requires a canonical low-S signature (StateError
// "Capability signer returned an invalid signature.") and registers this device's key in the
// local trust. The program binds it to the device-key gateway; the gateway's failures pass
// through unchanged.
class DeviceClinicalResourceCapabilitySigner final : public ClinicalResourceCapabilitySigner {
public:
    DeviceClinicalResourceCapabilitySigner(DeviceKeyGateway& gateway, ClinicalResourceCapabilityLocalTrust& trust);
    DeviceClinicalResourceCapabilitySigner(ClinicalResourceCapabilityDeviceKeys& keys,
                                           ClinicalResourceCapabilityLocalTrust& trust);
    ~DeviceClinicalResourceCapabilitySigner() override;
    ClinicalResourceCapabilityReceipt sign(const ClinicalResourceCapabilityReceipt& receipt) override;

private:
    std::unique_ptr<ClinicalResourceCapabilityDeviceKeys> _gatewayKeys;  // set when bound to the gateway
    ClinicalResourceCapabilityDeviceKeys& _keys;
    ClinicalResourceCapabilityLocalTrust& _trust;
};
