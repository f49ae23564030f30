#pragma once

#include "services/security/device_key_gateway.h"
#include "services/security/serialized_secure_storage.h"

class ProtocolV2Crypto;

// Device keys kept by the application itself: the three private keys are P-256 scalars
// in secure storage ("tessaro.softkeys.signing.v1", ".agreement.v1", ".presence.v1",
// 32 bytes big-endian as unpadded base64url), created on first use, with the key
// generation in "tessaro.softkeys.generation.v1". Its presence key is an ES256 key and
// it never asks the user; its capabilities say so (supported, not hardware-backed).
// Signatures are deterministic (RFC 6979) in low-S form.
class SoftwareDeviceKeyGateway final : public DeviceKeyGateway {
public:
    static const QString kSigningKey;
    static const QString kAgreementKey;
    static const QString kPresenceKey;
    static const QString kGenerationKey;

    SoftwareDeviceKeyGateway(const ProtocolV2Crypto& crypto, SerializedSecureStorage storage);

    DeviceCryptoCapabilities capabilities() override;
    DevicePublicKeyBundle ensureKeyBundle() override;
    QByteArray signDeviceMessage(QByteArrayView framedMessage) override;
    UserPresenceSignature signWithUserPresence(QByteArrayView signatureInput, const QString& reason,
                                               std::chrono::microseconds timeout) override;
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView recipientSpki) override;
    SecureBuffer deriveStaticSharedSecret(QByteArrayView peerSpki) override;

private:
    SecureBuffer loadOrCreateScalar(const QString& key);
    SecureBuffer randomScalar() const;
    QByteArray es256(const SecureBuffer& scalar, QByteArrayView message) const;

    const ProtocolV2Crypto& _crypto;
    SerializedSecureStorage _storage;
};
