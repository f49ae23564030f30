#include "services/security/pointy_castle_device_signature_verifier.h"

#include "services/registry/registered_presence_key.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/protocol_v2_spki.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace {
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// RSASSA-PKCS1-v1_5 with SHA-256 over the input, with a key whose SPKI has already
// passed the strict reader (so OpenSSL sees only a canonical RSA-2048 key).
bool verifyRs256(const QByteArray& spki, QByteArrayView signature, QByteArrayView input)
{
    const auto* p = reinterpret_cast<const unsigned char*>(spki.constData());
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, long(spki.size())));
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            std::size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(input.isEmpty() ? "" : input.data()),
                            std::size_t(input.size()))
        == 1;
}
}  // namespace

const PointyCastleDeviceSignatureVerifier& PointyCastleDeviceSignatureVerifier::instance()
{
    static const PointyCastleDeviceSignatureVerifier verifier;
    return verifier;
}

bool PointyCastleDeviceSignatureVerifier::verifyDeviceMessage(QByteArrayView message, QByteArrayView signature,
                                                              QByteArrayView signerSpki) const noexcept
{
    try {
        const QByteArray spki = signerSpki.toByteArray();
        const P256PublicKey key = ProtocolV2Spki::parseP256(spki);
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
        if (key.algorithm() == UserPresenceAlgorithm::es256)
            return verifyDeviceMessage(signedInput, signature, key.presenceSpki());
        if (signature.size() != 256)
            return false;
        const QByteArray spki = key.presenceSpki();  // a copy of the key's bytes
        ProtocolV2Spki::parseRsa2048(spki);
        return verifyRs256(spki, signature, signedInput);
    } catch (...) {
        return false;
    }
}
