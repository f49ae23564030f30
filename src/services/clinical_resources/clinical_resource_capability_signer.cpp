/*
 * Turns an unsigned capability receipt into a signed one and makes the signing key known to the
 * local trust. The key bundle must be fetched first, because its id and generation are written
 * into the receipt before the signature input is built. The key is registered only once the
 * signature has passed its format check.
 */
#include "services/clinical_resources/clinical_resource_capability_signer.h"

#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/clinical_resources/gateway_capability_device_keys.h"
#include "services/security/protocol_v2_spki.h"

QByteArray ClinicalResourceCapabilitySigner::placeholderSignature()
{
    // Two 32-byte big-endian numbers, r then s, so the last byte of each half carries the 1.
    QByteArray bytes(64, '\0');
    bytes[31] = 1;
    bytes[63] = 1;
    return bytes;
}

// _keys refers to the object _gatewayKeys owns, so _gatewayKeys must stay declared before _keys.
DeviceClinicalResourceCapabilitySigner::DeviceClinicalResourceCapabilitySigner(
    DeviceKeyGateway& gateway, ClinicalResourceCapabilityLocalTrust& trust)
    : _gatewayKeys(std::make_unique<GatewayCapabilityDeviceKeys>(gateway)), _keys(*_gatewayKeys), _trust(trust)
{
}

DeviceClinicalResourceCapabilitySigner::~DeviceClinicalResourceCapabilitySigner() = default;

DeviceClinicalResourceCapabilitySigner::DeviceClinicalResourceCapabilitySigner(
    ClinicalResourceCapabilityDeviceKeys& keys, ClinicalResourceCapabilityLocalTrust& trust)
    : _keys(keys), _trust(trust)
{
}

ClinicalResourceCapabilityReceipt DeviceClinicalResourceCapabilitySigner::sign(
    const ClinicalResourceCapabilityReceipt& receipt)
{
    const ClinicalResourceCapabilityKeyBundle bundle = _keys.ensureDevicePublicKeyBundle();
    ClinicalResourceCapabilityReceipt keyed = receipt.withSignature(placeholderSignature());
    keyed.signingKeyId = bundle.signingKeyId;
    keyed.keyGeneration = bundle.keyGeneration;
    const QByteArray signature = _keys.signDeviceMessage(ClinicalResourceCapabilityCodec::signatureInput(keyed));
    // Throwing here leaves the local trust untouched.
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(signature))
        throw StateError(QStringLiteral("Capability signer returned an invalid signature."));
    _trust.registerKey(keyed.authorizationRevision, bundle, keyed.deviceId, keyed.keyEpoch);
    return keyed.withSignature(signature);
}
