#pragma once

#include "runtime/instant.h"
#include "runtime/secure_buffer.h"
#include "services/security/serialized_secure_storage.h"

#include <QString>
#include <optional>

class ProtocolV2Crypto;

// Keeps privileged-session MAC keys verifiable after their session ended without ever
// storing them in the clear: a session key is sealed with AES-256-GCM under this
// installation's vault key (32 random bytes in secure storage under kVaultKey, created on
// first use), bound to the session id and opening time. The sealed text
// (unpadded base64url of nonce ‖ ciphertext ‖ tag) is what the clinic database keeps.
// Failures of secure storage pass through.
class PrivilegedReceiptKeyVault {
public:
    static const QString kVaultKey;  // "tessaro.crypto.privileged-receipt-vault.v1"

    PrivilegedReceiptKeyVault(const ProtocolV2Crypto& crypto, SerializedSecureStorage storage);

    QString seal(const QString& sessionId, Instant openedAt, const SecureBuffer& macKey) const;
    // The session key, or nothing when the text does not open under this vault's key (another
    // installation, a damaged or altered text, a missing vault key).
    std::optional<SecureBuffer> open(const QString& sessionId, Instant openedAt, const QString& sealed) const;

private:
    SecureBuffer vaultKey(bool create) const;

    const ProtocolV2Crypto& _crypto;
    SerializedSecureStorage _storage;
};
