#pragma once

#include "services/security/key_envelope_service.h"

#include <memory>

class DeviceKeyGateway;
class DeviceSignatureVerifier;
class KeyEnvelopeV2Codec;
class ProtocolV2Crypto;

// The key envelope service over the device key gateway: the ECDH agreement and the
// signature are the gateway's, whose private keys never leave it; the bytes are the
// envelope codec's. Wrapping key = HKDF-SHA-256(shared secret, salt, info, 32). Keeps no
// state; every secret it touches is wiped before it returns.
class DefaultKeyEnvelopeService final : public KeyEnvelopeService {
public:
    DefaultKeyEnvelopeService(std::shared_ptr<DeviceKeyGateway> gateway, const ProtocolV2Crypto& crypto,
                              const DeviceSignatureVerifier& verifier, const KeyEnvelopeV2Codec& codec);

    KeyEnvelopeV2 wrap(const KeyEnvelopeContext& context, QByteArrayView epochKey,
                       const EpochRecipient& recipient) override;
    SecureBuffer unwrapForCurrentDevice(const KeyEnvelopeV2& envelope,
                                        const KeyEnvelopeExpectation& expectation) override;

private:
    KeyEnvelopeV2 wrapChecked(const KeyEnvelopeContext& context, const SecureBuffer& epochKey,
                              const EpochRecipient& recipient);
    SecureBuffer unwrapChecked(const KeyEnvelopeV2& envelope, const KeyEnvelopeExpectation& expectation);

    std::shared_ptr<DeviceKeyGateway> _gateway;
    const ProtocolV2Crypto& _crypto;
    const DeviceSignatureVerifier& _verifier;
    const KeyEnvelopeV2Codec& _codec;
};
