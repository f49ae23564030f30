#pragma once

#include "key_storage_provider.h"

class SecureStorage;

namespace tessaro::security {

// Device keys without a TPM: each private scalar is sealed in the user's secure
// storage under the key's name, as "ECDSA_P256:" or "ECDH_P256:" followed by the
// 32-byte scalar in unpadded base64url. The keys are used in this process (OpenSSL),
// and only public keys, signatures and secrets leave it. A secure storage that fails
// is an error, never an absent key.
class SoftwareKeyProvider final : public KeyStorageProvider {
public:
    explicit SoftwareKeyProvider(std::shared_ptr<SecureStorage> storage);

    bool hardwareBacked() const override { return false; }
    std::unique_ptr<PersistedKey> open(const QString& keyName) const override;
    std::unique_ptr<PersistedKey> create(const QString& keyName, KeyAlgorithm algorithm) const override;
    void remove(const QString& keyName) const override;
    EphemeralAgreement ephemeralAgreement(const P256PublicKey& peer) const override;

    // 32 random bytes that form a scalar 1 <= d < n.
    static SecureBuffer randomScalar();

private:
    std::shared_ptr<SecureStorage> _storage;
};

}  // namespace tessaro::security
