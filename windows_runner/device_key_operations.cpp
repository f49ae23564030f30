/*
 * Signs and derives shared secrets with the device keys. Both signing paths meet in signDigest,
 * which opens the stored key, signs and passes the raw signature through normalizeLowS; both
 * derivations put the other side's key through checkedPeer first. Work on keys runs under the one
 * key store lock, and results of an unexpected size are refused.
 */
#include "device_key_operations.h"

#include "crypto_error.h"

#include "services/security/p256_public_key.h"

#include <cstring>

namespace tessaro::security {

namespace {

// The order n of the P-256 group, most significant byte first, like the scalars it is compared
// with.
constexpr unsigned char kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                      0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
// n is odd, so this is (n - 1) / 2, the largest s that counts as low.
constexpr unsigned char kHalfOrder[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                          0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// For big-endian numbers of equal length the byte order of memcmp is also the numeric order.
int compare(const unsigned char* a, const unsigned char* b)
{
    return std::memcmp(a, b, 32);
}

bool isZero(const unsigned char* a)
{
    for (int i = 0; i < 32; ++i) {
        if (a[i])
            return false;
    }
    return true;
}

// The first 32 bytes of the point are x and the rest is y.
P256PublicKey checkedPeer(QByteArrayView spki)
{
    const QByteArray point = DeviceKeyStore::peerPoint(spki);
    const std::optional<P256PublicKey> peer = P256PublicKey::fromCoordinates(
        QByteArrayView(point).first(32), QByteArrayView(point).sliced(32));
    // The provider's import refuses a point that is not on the curve; it is checked
    // here once for both providers.
    if (!peer)
        throw CryptoError::stepFailed("NCryptImportKey(peer)");
    return *peer;
}

}  // namespace

DeviceKeyOperations::DeviceKeyOperations(std::shared_ptr<const DeviceCryptoEnvironment> environment)
    : _store(std::move(environment))
{
}

// Takes r and s as 32 bytes each and returns the form with the smaller s. For a valid (r, s) the
// pair (r, n - s) is valid too, so r stays as it is. Both scalars must lie in 1..n-1.
QByteArray DeviceKeyOperations::normalizeLowS(QByteArrayView signature)
{
    if (signature.size() != 64)
        throw CryptoError("ECDSA signature is not raw P-256");
    QByteArray out = signature.toByteArray();
    auto* r = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* s = r + 32;
    if (isZero(r) || isZero(s) || compare(r, kOrder) >= 0 || compare(s, kOrder) >= 0)
        throw CryptoError("ECDSA scalar is outside the P-256 range");
    // A value equal to kHalfOrder is kept; one above it, kHalfOrder + 1, becomes n - kHalfOrder -
    // 1, which is kHalfOrder.
    if (compare(s, kHalfOrder) > 0) {
        int borrow = 0;
        // Computes n - s from the last byte to the first. If s ends in 0x60, 0x51 - 0x60 is -15,
        // so 241 is stored and 1 is borrowed from the next byte. As s is below n, no borrow is
        // left at the end.
        for (int i = 31; i >= 0; --i) {
            int value = int(kOrder[i]) - int(s[i]) - borrow;
            borrow = value < 0 ? 1 : 0;
            s[i] = static_cast<unsigned char>(value + (borrow ? 256 : 0));
        }
        if (borrow)
            throw CryptoError("invalid P-256 scalar subtraction");
    }
    return out;
}

// Hashing a long message does not hold up other key users, as signDigest takes the lock itself.
// The digest is wiped on success and on failure.
QByteArray DeviceKeyOperations::signDeviceMessage(const QString& installationNamespace, QByteArrayView message)
{
    if (message.isEmpty() || message.size() > kMaximumMessageBytes)
        throw CryptoError("device signing input has an invalid size");
    QByteArray digest = DeviceKeyStore::sha256(message);  // before the lock
    try {
        QByteArray signature = signDigest(installationNamespace, digest);
        SecureBuffer::wipe(digest);
        return signature;
    } catch (...) {
        SecureBuffer::wipe(digest);
        throw;
    }
}

// Also the callback of the signature sessions, which bring their own digest, hence the size check
// here.
QByteArray DeviceKeyOperations::signDigest(const QString& installationNamespace, QByteArrayView digest)
{
    std::lock_guard lock(DeviceKeyStore::keyStoreLock());
    if (digest.size() != 32)
        throw CryptoError("device signing digest is not SHA-256");
    const std::unique_ptr<PersistedKey> key = _store.openKey(installationNamespace, DeviceKeyStore::Role::signing);
    if (!key)
        throw CryptoError("persisted CNG key was not found");
    DeviceKeyStore::exportSpki(*key, DeviceKeyStore::Role::signing);  // the role guard
    const QByteArray raw = key->signDigest(digest);
    if (raw.size() != 64)
        throw CryptoError("CNG ECDSA signature is not raw P-256");
    return normalizeLowS(raw);
}

SecureBuffer DeviceKeyOperations::deriveStaticSharedSecret(const QString& installationNamespace, QByteArrayView peerSpki)
{
    std::lock_guard lock(DeviceKeyStore::keyStoreLock());
    const std::unique_ptr<PersistedKey> key = _store.openKey(installationNamespace, DeviceKeyStore::Role::agreement);
    if (!key)
        throw CryptoError("persisted CNG key was not found");
    // Called for its check on the opened key; the exported bytes are not used.
    DeviceKeyStore::exportSpki(*key, DeviceKeyStore::Role::agreement);
    const P256PublicKey peer = checkedPeer(peerSpki);
    SecureBuffer secret = key->agree(peer);
    if (secret.size() != 32)
        throw CryptoError("CNG raw ECDH secret is not 32 bytes");
    return secret;
}

DeviceKeyOperations::EphemeralAgreement DeviceKeyOperations::deriveEphemeralSharedSecret(QByteArrayView recipientSpki)
{
    std::lock_guard lock(DeviceKeyStore::keyStoreLock());
    const P256PublicKey recipient = checkedPeer(recipientSpki);
    KeyStorageProvider::EphemeralAgreement agreement;
    // The first provider is preferred and a CryptoError from it leads to the last one, whose own
    // error goes to the caller. With a single provider both are the same and it is tried twice.
    try {
        agreement = _store.providers().front()->ephemeralAgreement(recipient);
    } catch (const CryptoError&) {
        agreement = _store.providers().back()->ephemeralAgreement(recipient);
    }
    if (agreement.publicPoint.size() != 64)
        throw CryptoError("CNG P-256 public blob is malformed");
    if (agreement.sharedX.size() != 32)
        throw CryptoError("CNG raw ECDH secret is not 32 bytes");
    // The fixed prefix and the 64-byte point together form the public key encoding. The secret is
    // moved, so no second copy is made here.
    return EphemeralAgreement{DeviceKeyStore::spkiPrefix().toByteArray() + agreement.publicPoint,
                              std::move(agreement.sharedX)};
}

}  // namespace tessaro::security
