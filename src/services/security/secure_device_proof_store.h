#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/serialized_secure_storage.h"

#include <mutex>
#include <optional>

class ProtocolV2Crypto;

// The device proof secret: 32 random bytes, created once under
// "tessaro.crypto.device-proof.v2" (unpadded base64url) and then returned from memory.
// Concurrent requests share one load; a failed load is forgotten, so the next request
// starts again. Every failure is DeviceProofUnavailable; a corrupt stored text is left
// as it is.
class SecureDeviceProofStore {
public:
    static const QString kStorageKey;

    SecureDeviceProofStore(SerializedSecureStorage storage, const ProtocolV2Crypto& crypto);

    // A fresh copy of the secret for each caller.
    SecureBuffer getOrCreateSecret();

private:
    SecureBuffer load();

    SerializedSecureStorage _storage;
    const ProtocolV2Crypto& _crypto;
    std::mutex _mutex;
    std::optional<SecureBuffer> _secret;
};
