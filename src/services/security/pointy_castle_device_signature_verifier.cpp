/*
 * Checks device and user-presence signatures and answers only true or false. Device messages and
 * es256 presence signatures pass through the strict SPKI and signature parsers to P256Ecdsa, while
 * other presence keys take the RSA path through OpenSSL's EVP interface. Both public checks turn
 * an exception into false, so a caller cannot tell malformed input from a signature that does not
 * match.
 */
#include "services/security/pointy_castle_device_signature_verifier.h"

#include "services/registry/registered_presence_key.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/protocol_v2_spki.h"
#include "services/security/rsa_public_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace {
// This deleter and those after it tie OpenSSL objects to unique_ptr, so the early returns below
// release whatever exists by then.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// The RSA key of modulus and exponent the strict SPKI reader gave, as OpenSSL's key import
// takes them (reading the SPKI again would run OpenSSL 3.0's decoder search, which costs
// several times the verification itself).
std::unique_ptr<EVP_PKEY, PkeyFree> rsaKey(const RsaPublicKey& key)
{
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.modulus().constData()),
                                                int(key.modulus().size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    // The null tests come first, so the short-circuit keeps a failed allocation from reaching the
    // calls after them.
    if (!n || !e || !build || BN_set_word(e.get(), static_cast<BN_ULONG>(key.exponent())) != 1
        || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    // The builder refers to n and e until this call copies their values, so both must still be
    // alive here.
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> import(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // OpenSSL hands the new key back through this raw pointer; the return below takes ownership of
    // it.
    EVP_PKEY* imported = nullptr;
    if (!params || !import || EVP_PKEY_fromdata_init(import.get()) != 1
        || EVP_PKEY_fromdata(import.get(), &imported, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(imported);
}

// RSASSA-PKCS1-v1_5 with SHA-256 over the input, with a key whose SPKI has already
// passed the strict reader (so OpenSSL sees only a canonical RSA-2048 key).
bool verifyRs256(const RsaPublicKey& key, QByteArrayView signature, QByteArrayView input)
{
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey = rsaKey(key);
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Belongs to the digest context and is freed with it, so it must not get an owner of its own.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return false;
    // An empty view may carry a null pointer, so empty input is passed as a valid pointer with
    // length zero. Only a result of 1 is success, since OpenSSL reports errors with other values,
    // including negative ones that would convert to true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            std::size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(input.isEmpty() ? "" : input.data()),
                            std::size_t(input.size()))
        == 1;
}
}  // namespace

const PointyCastleDeviceSignatureVerifier& PointyCastleDeviceSignatureVerifier::instance()
{
    // A local static is constructed once, on first use, even when several threads arrive together.
    static const PointyCastleDeviceSignatureVerifier verifier;
    return verifier;
}

bool PointyCastleDeviceSignatureVerifier::verifyDeviceMessage(QByteArrayView message, QByteArrayView signature,
                                                              QByteArrayView signerSpki) const noexcept
{
    try {
        const QByteArray spki = signerSpki.toByteArray();
        const P256PublicKey key = ProtocolV2Spki::parseP256(spki);
        // For a valid (r, s), (r, N - s) verifies too. P256Ecdsa::verify accepts both, so the
        // low-S rule has to be applied here, before it.
        const P256Signature parsed = ProtocolV2Spki::parseRawLowSP256Signature(signature);
        return P256Ecdsa::verify(key, message, parsed.raw());
    } catch (...) {
        return false;
    }
}

bool PointyCastleDeviceSignatureVerifier::verifyUserPresence(const RegisteredPresenceKey& key,
                                                             QByteArrayView signature,
                                                             QByteArrayView signedInput) const noexcept
{
    try {
        // The argument order changes here: verifyDeviceMessage takes the message first, then the
        // signature.
        if (key.algorithm() == UserPresenceAlgorithm::es256)
            return verifyDeviceMessage(signedInput, signature, key.presenceSpki());
        // An RSA-2048 signature is as long as the modulus, 2048 / 8 = 256 bytes, so other lengths
        // fail before any key is parsed.
        if (signature.size() != 256)
            return false;
        const QByteArray spki = key.presenceSpki();  // a copy of the key's bytes
        return verifyRs256(ProtocolV2Spki::parseRsa2048(spki), signature, signedInput);
    } catch (...) {
        return false;
    }
}
