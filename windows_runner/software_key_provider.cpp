/*
 * Keeps P-256 private keys as text entries in secure storage and does the signing and key
 * agreement in the process's own memory. create draws a scalar, writes the entry and returns the
 * key that open reads back from it. open turns an entry into a key object that holds the scalar
 * for as long as it lives. Storage failures become CryptoErrors named after the matching Windows
 * key-storage step, so callers see the same step names here.
 */
#include "software_key_provider.h"

#include "crypto_error.h"

#include "platform/secure_storage.h"
#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "services/security/openssl_p256.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/p256_public_key.h"

#include <openssl/ecdsa.h>

namespace tessaro::security {

namespace {

// An entry is one of these prefixes followed by the scalar in unpadded base64url, 43 characters
// for 32 bytes. The prefix is the only record of the key's algorithm, so changing its text makes
// existing entries unreadable.
constexpr char kSigningPrefix[] = "ECDSA_P256:";
constexpr char kAgreementPrefix[] = "ECDH_P256:";

// ECDSA of a finished digest with a fresh random nonce (OpenSSL), as r ‖ s.
// The low-level EC_KEY interface is deprecated in OpenSSL 3 but is the one that signs
// a given digest with a given scalar without an encoding round trip.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QByteArray ecdsaSignDigest(QByteArrayView scalar, QByteArrayView digest)
{
    BnPtr d = OpenSslP256::scalar(scalar);
    // A scalar that does not convert, or a digest that is not 32 bytes long, fails before a key
    // object is built.
    if (!d || digest.size() != 32)
        throw CryptoError::stepFailed("NCryptSignHash");
    struct KeyFree {
        void operator()(EC_KEY* k) const { EC_KEY_free(k); }
    };
    struct SigFree {
        void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
    };
    std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_new());
    // Only the group and the private scalar are set; ECDSA signing does not need the public point.
    if (!key || EC_KEY_set_group(key.get(), OpenSslP256::group()) != 1 || EC_KEY_set_private_key(key.get(), d.get()) != 1)
        throw CryptoError::stepFailed("NCryptSignHash");
    std::unique_ptr<ECDSA_SIG, SigFree> sig(
        ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()), int(digest.size()), key.get()));
    if (!sig)
        throw CryptoError::stepFailed("NCryptSignHash");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to sig, which must stay alive until both are copied.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    QByteArray out(64, '\0');
    // r fills bytes 0 to 31 and s bytes 32 to 63. s is written as ECDSA produced it, so it may lie
    // in the upper half of the group order.
    if (!OpenSslP256::toFixed(r, reinterpret_cast<unsigned char*>(out.data()))
        || !OpenSslP256::toFixed(s, reinterpret_cast<unsigned char*>(out.data()) + 32))
        throw CryptoError::stepFailed("NCryptSignHash");
    return out;
}
#pragma GCC diagnostic pop

// A key held in memory: each operation works directly on the scalar, without going back to
// storage.
class SoftwarePersistedKey final : public PersistedKey {
public:
    SoftwarePersistedKey(KeyAlgorithm algorithm, SecureBuffer scalar) : _algorithm(algorithm), _scalar(std::move(scalar)) {}

    bool hardwareBacked() const override { return false; }
    KeyAlgorithm algorithm() const override { return _algorithm; }
    bool exportPolicyIsZero() const override { return true; }

    // x followed by y, with no format byte in front. A failure gives an empty array instead of an
    // exception.
    QByteArray publicPoint() const override
    {
        try {
            const P256PublicKey pub = P256PublicKey::forScalar(_scalar.view());
            return pub.x() + pub.y();
        } catch (const HalvyraError&) {
            return {};
        }
    }

    QByteArray signDigest(QByteArrayView digest) const override { return ecdsaSignDigest(_scalar.view(), digest); }

    SecureBuffer agree(const P256PublicKey& peer) const override
    {
        try {
            return P256KeyAgreement::sharedSecret(_scalar.view(), peer);
        } catch (const HalvyraError&) {
            throw CryptoError::stepFailed("NCryptSecretAgreement");
        }
    }

private:
    KeyAlgorithm _algorithm;
    SecureBuffer _scalar;
};

}  // namespace

SoftwareKeyProvider::SoftwareKeyProvider(std::shared_ptr<SecureStorage> storage) : _storage(std::move(storage)) {}

// Random bytes that do not form a valid scalar are thrown away and drawn again; reducing them into
// range would favour some values. For P-256 a refusal is very rare, so 128 in a row point to a
// broken random source and end in an error.
SecureBuffer SoftwareKeyProvider::randomScalar()
{
    for (int attempt = 0; attempt < 128; ++attempt) {
        SecureBuffer candidate = SecureRandom::secretBytes(32);
        if (OpenSslP256::scalar(candidate.view()))
            return candidate;
    }
    throw CryptoError::stepFailed("NCryptCreatePersistedKey");
}

// Null means that there is no such key. An entry that cannot be read or parsed throws instead, so
// that a caller does not take a damaged key for a missing one and create another.
std::unique_ptr<PersistedKey> SoftwareKeyProvider::open(const QString& keyName) const
{
    if (!_storage)
        return nullptr;  // no secure storage on this machine: the provider holds nothing
    std::optional<SecureBuffer> stored;
    try {
        stored = _storage->read(keyName);
    } catch (const HalvyraError&) {
        throw CryptoError::stepFailed("NCryptOpenKey");
    }
    if (!stored)
        return nullptr;
    const QByteArrayView text = stored->view();
    KeyAlgorithm algorithm = KeyAlgorithm::other;
    QByteArrayView encoded;
    if (text.startsWith(QByteArrayView(kSigningPrefix))) {
        algorithm = KeyAlgorithm::ecdsaP256;
        // sizeof counts the terminating NUL, hence the 1 taken off: 12 - 1 = 11 characters for
        // this prefix.
        encoded = text.sliced(qsizetype(sizeof(kSigningPrefix) - 1));
    } else if (text.startsWith(QByteArrayView(kAgreementPrefix))) {
        algorithm = KeyAlgorithm::ecdhP256;
        encoded = text.sliced(qsizetype(sizeof(kAgreementPrefix) - 1));
    } else {
        throw CryptoError::stepFailed("NCryptOpenKey");
    }
    QString encodedText = QString::fromLatin1(encoded);
    std::optional<QByteArray> raw = ByteCodecs::base64UrlDecode(encodedText, ByteCodecs::Padding::Unpadded);
    // This text is the private key in another form. It is wiped before the decoding result is
    // tested, so the failure path clears it too.
    SecureBuffer::wipe(encodedText.data(), size_t(encodedText.size()) * sizeof(QChar));
    if (!raw)
        throw CryptoError::stepFailed("NCryptOpenKey");
    SecureBuffer scalar = SecureBuffer::takeFrom(*raw);
    // Stored bytes get the same validity test as fresh ones, so a damaged entry fails here and not
    // at the first signature.
    if (scalar.size() != 32 || !OpenSslP256::scalar(scalar.view()))
        throw CryptoError::stepFailed("NCryptOpenKey");
    return std::make_unique<SoftwarePersistedKey>(algorithm, std::move(scalar));
}

std::unique_ptr<PersistedKey> SoftwareKeyProvider::create(const QString& keyName, KeyAlgorithm algorithm) const
{
    // Without storage open returns null, but create must fail because the key could not be kept.
    // The algorithm "other" has no prefix to record it.
    if (!_storage || algorithm == KeyAlgorithm::other)
        throw CryptoError::stepFailed("NCryptOpenStorageProvider");
    SecureBuffer scalar = randomScalar();
    QString encoded = ByteCodecs::base64UrlEncode(scalar.view(), ByteCodecs::Padding::Unpadded);
    SecureBuffer value(QByteArrayView(algorithm == KeyAlgorithm::ecdsaP256 ? kSigningPrefix : kAgreementPrefix));
    // Conversion makes a second plain copy of the encoded scalar; both copies are wiped before the
    // write, which may throw.
    QByteArray encodedBytes = encoded.toLatin1();
    value.append(encodedBytes);
    SecureBuffer::wipe(encodedBytes);
    SecureBuffer::wipe(encoded.data(), size_t(encoded.size()) * sizeof(QChar));
    try {
        _storage->write(keyName, value.view());
    } catch (const HalvyraError&) {
        throw CryptoError::stepFailed("NCryptFinalizeKey");
    }
    // Read back: a store that drops writes must not leave a key that exists only here.
    std::unique_ptr<PersistedKey> stored = open(keyName);
    // Comparing public points shows that the stored scalar matches without comparing the secrets
    // themselves. The scalar is moved away here and must not be used afterwards.
    if (!stored || stored->publicPoint() != SoftwarePersistedKey(algorithm, std::move(scalar)).publicPoint())
        throw CryptoError::stepFailed("NCryptFinalizeKey");
    return stored;
}

void SoftwareKeyProvider::remove(const QString& keyName) const
{
    // With no storage there is nothing to delete, so this counts as success.
    if (!_storage)
        return;
    try {
        _storage->remove(keyName);
    } catch (const HalvyraError&) {
        throw CryptoError::stepFailed("NCryptDeleteKey");
    }
}

KeyStorageProvider::EphemeralAgreement SoftwareKeyProvider::ephemeralAgreement(const P256PublicKey& peer) const
{
    try {
        // A new scalar for each call, held only in this scope and not written to storage. The
        // caller gets its public point, from which the peer can derive the same secret.
        const SecureBuffer scalar = randomScalar();
        const P256PublicKey own = P256PublicKey::forScalar(scalar.view());
        return EphemeralAgreement{own.x() + own.y(), P256KeyAgreement::sharedSecret(scalar.view(), peer)};
    } catch (const HalvyraError&) {
        throw CryptoError::stepFailed("NCryptCreatePersistedKey(ephemeral)");
    }
}

}  // namespace tessaro::security
