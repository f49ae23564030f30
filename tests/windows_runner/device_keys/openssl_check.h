/*
 * Checks signatures and shared secrets with OpenSSL alone, so that a test does not judge the
 * device keys by their own code. Public keys travel as SPKI bytes, which publicKey parses into an
 * owning pointer for the verify functions and for derive. For an ECDH check, a test makes a peer
 * with newP256Key, sends its spkiOf bytes to the device and compares the device's secret with
 * derive.
 */
#pragma once

// Independent checks of what the device keys produce, straight on OpenSSL: ECDSA and
// RS256 verification from the SPKI bytes, and the peer's side of ECDH.

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace opensslcheck {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i_PUBKEY moves the pointer it is given, so it gets a local one. Bytes it cannot parse give a
// null Pkey, which the callers test.
inline Pkey publicKey(QByteArrayView spki)
{
    const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
    return Pkey(d2i_PUBKEY(nullptr, &p, long(spki.size())));
}

inline QByteArray spkiOf(EVP_PKEY* key)
{
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, so the bytes are copied out and
    // the buffer is released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    QByteArray out(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
    return out;
}

inline bool verifyEcdsa(QByteArrayView spki, QByteArrayView message, QByteArrayView raw)
{
    Pkey key = publicKey(spki);
    if (!key || raw.size() != 64)
        return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // OpenSSL verifies DER signatures, while raw holds r and s as 32 big-endian bytes each, so it
    // is re-encoded first. ECDSA_SIG_set0 takes ownership of both numbers, and freeing sig frees
    // them.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestVerify(ctx, der, size_t(n), reinterpret_cast<const unsigned char*>(message.data()),
                            size_t(message.size()))
            == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

inline bool verifyRs256(QByteArrayView spki, QByteArrayView message, QByteArrayView signature)
{
    Pkey key = publicKey(spki);
    if (!key || EVP_PKEY_get_bits(key.get()) != 2048)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // EVP_DigestVerifyInit sets pctx, so the padding can be chosen only after it. The context ctx
    // owns pctx and frees it.
    const bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1
        && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size()))
            == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A fresh P-256 key of the peer.
inline Pkey newP256Key()
{
    return Pkey(EVP_EC_gen("P-256"));
}

// The peer's ECDH: X of (peer private × device public), 32 bytes.
inline QByteArray derive(EVP_PKEY* own, QByteArrayView otherSpki)
{
    Pkey other = publicKey(otherSpki);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    size_t length = 0;
    QByteArray out;
    // The first EVP_PKEY_derive has no output buffer and reports the length; the second fills the
    // buffer. A failure at any step gives an empty array.
    if (other && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, other.get()) == 1
        && EVP_PKEY_derive(ctx, nullptr, &length) == 1) {
        out.resize(qsizetype(length));
        if (EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// s of a raw signature is at most floor(n / 2).
inline bool isLowS(QByteArrayView raw)
{
    static const unsigned char half[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                           0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};
    // Both numbers are big-endian and equally long, so memcmp orders them by value: s equal to
    // half passes, and half plus one, ending in A9, does not.
    return raw.size() == 64 && std::memcmp(raw.data() + 32, half, 32) <= 0;
}

}  // namespace opensslcheck
