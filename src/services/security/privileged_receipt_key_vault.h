#pragma once

#include "runtime/instant.h"
#include "runtime/secure_buffer.h"

#include <QString>
#include <memory>
#include <optional>

class ProtocolV2Crypto;
class SecureDeviceProofStore;

// Keeps privileged-session MAC keys verifiable after their session ended without ever
// storing them in the clear: a session key is sealed with AES-256-GCM under this
// installation's vault key, derived (HKDF-SHA-256, info kVaultInfo) from the device proof
// secret that secure storage keeps, and bound to the session id and opening time. The sealed
// text (unpadded base64url of nonce ‖ ciphertext ‖ tag) is what the clinic database keeps.
// `seal` passes the proof store's DeviceProofUnavailable on.
class PrivilegedReceiptKeyVault {
public:
    static const char* const kVaultInfo;  // "Halvyra/v2/privileged-receipt-vault"

    PrivilegedReceiptKeyVault(const ProtocolV2Crypto& crypto, std::shared_ptr<SecureDeviceProofStore> proof);

    QString seal(const QString& sessionId, Instant openedAt, const SecureBuffer& macKey) const;
    // The session key, or nothing when the text does not open under this vault's key (another
    // installation, a damaged or altered text, an unreadable proof secret).
    std::optional<SecureBuffer> open(const QString& sessionId, Instant openedAt, const QString& sealed) const;

private:
    SecureBuffer vaultKey() const;

    const ProtocolV2Crypto& _crypto;
    std::shared_ptr<SecureDeviceProofStore> _proof;
};
