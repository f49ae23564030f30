/*
 * Decides whether bytes are a strictly encoded RSA-2048 public key, verifies RS256 signatures with
 * such a key, and builds the encoding from a modulus and exponent. Both checks import the key
 * through importRsa2048, so a key that one refuses the other refuses too. The import lets OpenSSL
 * parse the bytes and then tests what a lenient parser may let through: trailing bytes, other
 * parameters, unused bits and non-canonical lengths. No state is kept between calls.
 */
#include "rs256_checks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace tessaro::security {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads one DER header at pos: tag and content length; false when it does not fit.
bool derHeader(QByteArrayView der, qsizetype& pos, unsigned char& tag, qsizetype& length)
{
    if (pos + 2 > der.size())
        return false;
    tag = static_cast<unsigned char>(der[pos++]);
    unsigned char first = static_cast<unsigned char>(der[pos++]);
    if (first < 0x80) {
        length = first;
    } else {
        // Long form: the low seven bits give the number of length bytes. For 82 01 22, count is 2
        // and length becomes (1 << 8) | 0x22 = 290. A count of 0 (indefinite length) is refused,
        // and so is one above 2, which the 512-byte limit on a key makes needless.
        const int count = first & 0x7F;
        if (count < 1 || count > 2 || pos + count > der.size())
            return false;
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(der[pos++]);
    }
    // On success pos stands on the first content byte and the whole content lies inside der, so
    // callers may read or skip length bytes.
    return pos + length <= der.size();
}

// SEQUENCE { AlgorithmIdentifier, BIT STRING }: the BIT STRING's first content byte
// (its count of unused bits) must be 0.
bool bitStringHasNoUnusedBits(QByteArrayView der)
{
    qsizetype pos = 0;
    unsigned char tag = 0;
    qsizetype length = 0;
    if (!derHeader(der, pos, tag, length) || tag != 0x30)
        return false;
    if (!derHeader(der, pos, tag, length) || tag != 0x30)
        return false;
    // The outer SEQUENCE was only entered, but the AlgorithmIdentifier is skipped whole to land on
    // the BIT STRING.
    pos += length;
    // The test for an empty BIT STRING keeps the read of der[pos] below inside the buffer.
    if (!derHeader(der, pos, tag, length) || tag != 0x03 || length < 1)
        return false;
    return der[pos] == 0;
}

PkeyPtr importRsa2048(QByteArrayView spki)
{
    // A 2048-bit modulus alone takes 256 bytes, so anything shorter cannot be such a key.
    if (spki.size() < 256 || spki.size() > 512)
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
    struct PubkeyFree {
        void operator()(X509_PUBKEY* k) const { X509_PUBKEY_free(k); }
    };
    std::unique_ptr<X509_PUBKEY, PubkeyFree> info(d2i_X509_PUBKEY(nullptr, &p, long(spki.size())));
    // d2i moves p past what it parsed; if p is not at the end, bytes follow the structure.
    if (!info || p != reinterpret_cast<const unsigned char*>(spki.data()) + spki.size())
        return nullptr;
    ASN1_OBJECT* oid = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(&oid, &keyBytes, &keyLength, &algorithm, info.get()) != 1 || !oid
        || OBJ_obj2nid(oid) != NID_rsaEncryption)
        return nullptr;
    int parameterType = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
    // Absent parameters are reported as a different type from an explicit NULL, so they are
    // refused here as well.
    if (parameterType != V_ASN1_NULL)
        return nullptr;
    if (!bitStringHasNoUnusedBits(spki))
        return nullptr;
    unsigned char* reencoded = nullptr;
    const int length = i2d_X509_PUBKEY(info.get(), &reencoded);
    // A failed encoding gives a negative length, which cannot equal the input's size, so memcmp
    // runs only on two buffers of the same length.
    const bool canonical = length == spki.size() && reencoded && std::memcmp(reencoded, spki.data(), size_t(length)) == 0;
    OPENSSL_free(reencoded);
    if (!canonical)
        return nullptr;
    // X509_PUBKEY_get hands out a reference of its own, so the key stays valid after info is
    // freed.
    PkeyPtr key(X509_PUBKEY_get(info.get()));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 2048)
        return nullptr;
    return key;
}

}  // namespace

bool Rs256Checks::isRsa2048Spki(QByteArrayView spki) noexcept
{
    try {
        return importRsa2048(spki) != nullptr;
    } catch (...) {
        return false;
    }
}

bool Rs256Checks::verifyRs256(QByteArrayView spki, QByteArrayView message, QByteArrayView signature,
                              Padding padding) noexcept
{
    try {
        PkeyPtr key = importRsa2048(spki);
        if (!key)
            return false;
        struct CtxFree {
            void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
        };
        std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
        // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed separately.
        EVP_PKEY_CTX* pctx = nullptr;
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1)
            return false;
        if (padding == Padding::pss) {
            // The salt length is fixed, not detected: a PSS signature made with any salt length
            // but 32 fails. MGF1 uses SHA-256, like the message hash.
            if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1
                || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1)
                return false;
        } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
            return false;
        }
        // The call gives 1 for a match, 0 for a mismatch and possibly a negative value for an
        // error; comparing with 1 turns the last two into false.
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                size_t(signature.size()), reinterpret_cast<const unsigned char*>(message.data()),
                                size_t(message.size()))
            == 1;
    } catch (...) {
        return false;
    }
}

QByteArray Rs256Checks::rsaSpki(QByteArrayView modulus, quint32 exponent)
{
    struct BnFree {
        void operator()(BIGNUM* b) const { BN_free(b); }
    };
    struct BuildFree {
        void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    };
    struct ParamsFree {
        void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    };
    struct PctxFree {
        void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    };
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), int(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_new());
    if (!n || !e || BN_set_word(e.get(), exponent) != 1)
        return {};
    std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return {};
    // The builder only refers to n and e until this call copies them into the array, so both must
    // still be alive here.
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return {};
    // Takes ownership at once, so that the returns below free the key.
    PkeyPtr key(raw);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0 || !der)
        return {};
    // Copies the bytes before OpenSSL's buffer is freed.
    QByteArray out(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return out;
}

}  // namespace tessaro::security
