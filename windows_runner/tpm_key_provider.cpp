/*
 * Joins the key files to the TPM client behind the key storage interface. Opening reads the blob,
 * parses its public area and has the TPM load it once; creating goes the other way, from the TPM
 * to the file. Both end in a key object with its own copy of the client and the blob, which passes
 * the blob to the TPM for each signature or agreement. File and TPM failures caught here become
 * CryptoErrors whose step is the name of a Windows CNG call.
 */
#include "tpm_key_provider.h"

#include "crypto_error.h"
#include "tpm_key_file.h"

#include "services/security/p256_public_key.h"

namespace tessaro::security {

namespace {

// Holds no TPM handle, only the wrapped blob, so it stays usable after the provider is gone or the
// key file is deleted.
class TpmPersistedKey final : public PersistedKey {
public:
    // info has to be what readPublic gave for this same blob, since algorithm, the export policy
    // and the public point are answered from it without asking the TPM.
    TpmPersistedKey(const TpmClient& client, TpmKeyBlob blob, TpmPublicKey info)
        : _client(client), _blob(std::move(blob)), _info(std::move(info))
    {
    }

    bool hardwareBacked() const override { return _client.target().hardwareBacked(); }

    KeyAlgorithm algorithm() const override
    {
        // A restricted TPM key works only on data the TPM itself has formed, so it cannot serve as
        // a general signing or agreement key.
        if (_info.type != TpmPublicKey::Type::ecc || !_info.curveP256 || _info.restricted)
            return KeyAlgorithm::other;
        // The two uses exclude each other: a key with both sign and decrypt set falls through to
        // other.
        if (_info.sign && !_info.decrypt)
            return KeyAlgorithm::ecdsaP256;
        if (_info.decrypt && !_info.sign)
            return KeyAlgorithm::ecdhP256;
        return KeyAlgorithm::other;
    }

    // A TPM key that can be neither duplicated nor moved to another parent never
    // leaves this TPM (the TPM checked these attributes against the blob when it loaded).
    bool exportPolicyIsZero() const override { return _info.fixedTpm && _info.fixedParent; }

    // X followed by Y, 64 bytes for P-256, without the 04 prefix of an uncompressed point. A key
    // that is not ECC gives an empty array.
    QByteArray publicPoint() const override { return _info.type == TpmPublicKey::Type::ecc ? _info.x + _info.y : QByteArray(); }

    QByteArray signDigest(QByteArrayView digest) const override
    {
        try {
            return _client.signEcdsaP256(_blob, digest);
        } catch (const TpmError&) {
            throw CryptoError::stepFailed("NCryptSignHash");
        }
    }

    SecureBuffer agree(const P256PublicKey& peer) const override
    {
        try {
            return _client.ecdhP256(_blob, peer.x(), peer.y());
        } catch (const TpmError&) {
            throw CryptoError::stepFailed("NCryptSecretAgreement");
        }
    }

private:
    TpmClient _client;
    TpmKeyBlob _blob;
    TpmPublicKey _info;
};

// other names no kind of key that can be made, so it ends in the error below the switch.
TpmClient::KeyKind kindFor(KeyAlgorithm algorithm)
{
    switch (algorithm) {
    case KeyAlgorithm::ecdsaP256:
        return TpmClient::KeyKind::ecdsaP256;
    case KeyAlgorithm::ecdhP256:
        return TpmClient::KeyKind::ecdhP256;
    case KeyAlgorithm::other:
        break;
    }
    throw CryptoError::stepFailed("NCryptCreatePersistedKey");
}

}  // namespace

TpmKeyProvider::TpmKeyProvider(TpmClient client, QString keyFolder)
    : _client(std::move(client)), _keyFolder(std::move(keyFolder))
{
}

std::unique_ptr<PersistedKey> TpmKeyProvider::open(const QString& keyName) const
{
    std::optional<TpmKeyBlob> blob;
    try {
        // The constructor throws Failure for an unusable name, so it has to stand inside the try
        // as well.
        blob = TpmKeyFile(_keyFolder, keyName).read();
    } catch (const TpmKeyFile::Failure&) {
        throw CryptoError::stepFailed("NCryptOpenKey");
    }
    // Null means just one thing, that no file exists under this name; the other outcomes throw or
    // return a key.
    if (!blob)
        return nullptr;
    const std::optional<TpmPublicKey> info = TpmClient::readPublic(*blob);
    if (!info)
        throw CryptoError::stepFailed("NCryptOpenKey");
    try {
        // The key is only there if this TPM takes its blob; a TPM out of reach is an
        // error here, not an absent key.
        _client.verifyLoads(*blob);
    } catch (const TpmError&) {
        throw CryptoError::stepFailed("NCryptOpenKey");
    }
    return std::make_unique<TpmPersistedKey>(_client, std::move(*blob), *info);
}

std::unique_ptr<PersistedKey> TpmKeyProvider::create(const QString& keyName, KeyAlgorithm algorithm) const
{
    if (!_client.target().exists())
        throw CryptoError::stepFailed("NCryptOpenStorageProvider");
    TpmKeyBlob blob;
    try {
        blob = _client.createKey(kindFor(algorithm));
    } catch (const TpmError& e) {
        throw CryptoError::stepFailed(e.unreachable() ? "NCryptOpenStorageProvider" : "NCryptCreatePersistedKey");
    }
    const std::optional<TpmPublicKey> info = TpmClient::readPublic(blob);
    if (!info)
        throw CryptoError::stepFailed("NCryptFinalizeKey");
    try {
        // The file is written only once the public area has parsed. An earlier file of this name
        // is replaced, and its key is lost with it.
        TpmKeyFile(_keyFolder, keyName).write(blob);
    } catch (const TpmKeyFile::Failure&) {
        throw CryptoError::stepFailed("NCryptFinalizeKey");
    }
    return std::make_unique<TpmPersistedKey>(_client, std::move(blob), *info);
}

void TpmKeyProvider::remove(const QString& keyName) const
{
    try {
        // The result is dropped, so removing a key that has no file succeeds quietly.
        TpmKeyFile(_keyFolder, keyName).remove();
    } catch (const TpmKeyFile::Failure&) {
        throw CryptoError::stepFailed("NCryptDeleteKey");
    }
}

KeyStorageProvider::EphemeralAgreement TpmKeyProvider::ephemeralAgreement(const P256PublicKey& peer) const
{
    if (!_client.target().exists())
        throw CryptoError::stepFailed("NCryptOpenStorageProvider");
    try {
        TpmClient::EphemeralAgreement agreement = _client.ephemeralEcdhP256(peer.x(), peer.y());
        // The public point is joined as X then Y, as in publicPoint; the shared secret is moved,
        // not copied. Nothing is written to the key folder.
        return EphemeralAgreement{agreement.x + agreement.y, std::move(agreement.sharedX)};
    } catch (const TpmError& e) {
        if (e.unreachable())
            throw CryptoError::stepFailed("NCryptOpenStorageProvider");
        throw CryptoError::stepFailed("NCryptCreatePersistedKey(ephemeral)");
    }
}

}  // namespace tessaro::security
