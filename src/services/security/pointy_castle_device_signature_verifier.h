#pragma once

#include "services/security/device_signature_verifier.h"

// The one DeviceSignatureVerifier, on OpenSSL's libcrypto. Stateless; instance()
// is shared by every caller on any thread.
class PointyCastleDeviceSignatureVerifier final : public DeviceSignatureVerifier {
public:
    static const PointyCastleDeviceSignatureVerifier& instance();

    bool verifyDeviceMessage(QByteArrayView message, QByteArrayView signature,
                             QByteArrayView signerSpki) const noexcept override;
    bool verifyUserPresence(const RegisteredPresenceKey& key, QByteArrayView signature,
                            QByteArrayView signedInput) const noexcept override;
};
