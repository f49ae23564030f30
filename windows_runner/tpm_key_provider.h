#pragma once

#include "key_storage_provider.h"
#include "tpm_client.h"

namespace tessaro::security {

// Device keys in the TPM: each key's TPM blob lives in a key file of the key folder
// (TpmKeyFile), and every use loads it into the TPM. A key file that exists while the
// TPM cannot be reached or refuses the blob is an error, never a missing key.
class TpmKeyProvider final : public KeyStorageProvider {
public:
    TpmKeyProvider(TpmClient client, QString keyFolder);

    bool hardwareBacked() const override { return _client.target().hardwareBacked(); }
    std::unique_ptr<PersistedKey> open(const QString& keyName) const override;
    std::unique_ptr<PersistedKey> create(const QString& keyName, KeyAlgorithm algorithm) const override;
    void remove(const QString& keyName) const override;
    EphemeralAgreement ephemeralAgreement(const P256PublicKey& peer) const override;

private:
    TpmClient _client;
    QString _keyFolder;
};

}  // namespace tessaro::security
