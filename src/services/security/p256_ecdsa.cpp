/*
 * Signs and verifies ECDSA over P-256 with SHA-256, with signatures as raw r || s of 64 bytes.
 * Both signing methods go through sign, which takes nonce candidates from Rfc6979Generator until
 * one gives a nonzero r and s; signDeterministic then moves s into the lower half of its range.
 * verify splits the raw signature, rebuilds it as DER and leaves the curve arithmetic to OpenSSL's
 * EVP layer. A bad scalar throws ArgumentError, while a bad signature is simply a false result.
 */
#include "services/security/p256_ecdsa.h"

#include "runtime/argument_error.h"
#include "runtime/secure_random.h"
#include "services/security/crypto_primitives.h"
#include "services/security/openssl_p256.h"

#include <openssl/ecdsa.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstring>

namespace {
[[noreturn]] void invalidScalar()
{
    throw ArgumentError(QStringLiteral("scalar"), QStringLiteral("must be a P-256 scalar in 1..N-1"));
}

// HMAC_DRBG of RFC 6979 section 3.2 over HMAC-SHA-256 for a 256-bit group order:
// each call of next() yields the following candidate T (steps h.1 to h.3).
class Rfc6979Generator {
public:
    Rfc6979Generator(QByteArrayView x32, QByteArrayView h32) : _k(32), _v(32)
    {
        std::memset(_v.data(), 0x01, 32);  // b. V = 0x01 0x01 ... ; c. K = 0x00 0x00 ...
        rekey(0x00, x32, h32);             // d., e.
        rekey(0x01, x32, h32);             // f., g.
    }

    // Each call changes the state, so candidates have to be drawn in order from one generator; a
    // new generator with the same inputs starts again at the first candidate.
    SecureBuffer next()
    {
        if (_started) {
            // h.3 after a rejected candidate: K = HMAC_K(V || 0x00), V = HMAC_K(V).
            SecureBuffer input = _v.clone();
            input.append(QByteArrayView("\x00", 1));
            _k = mac(_k, input.view());
            _v = mac(_k, _v.view());
        }
        _started = true;
        _v = mac(_k, _v.view());  // h.2: tlen = qlen = 256 bits, one block
        // The caller gets a copy because V itself is still needed to derive the next candidate.
        return _v.clone();
    }

private:
    static SecureBuffer mac(const SecureBuffer& key, QByteArrayView data)
    {
        QByteArray out = CryptoPrimitives::hmacSha256(key.view(), data);
        return SecureBuffer::takeFrom(out);
    }

    // Computes K = HMAC_K(V || separator || x || h), then V = HMAC_K(V). The second step has to
    // use the new K. The separators 0x00 and 0x01 make the two rounds of the constructor differ.
    void rekey(char separator, QByteArrayView x32, QByteArrayView h32)
    {
        SecureBuffer input = _v.clone();
        input.append(QByteArrayView(&separator, 1));
        input.append(x32);
        input.append(h32);
        _k = mac(_k, input.view());
        _v = mac(_k, _v.view());
    }

    SecureBuffer _k;
    SecureBuffer _v;
    bool _started = false;
};

// bits2octets of a 32-byte digest: the digest as an integer reduced modulo N, 32 bytes.
QByteArray bits2octets(QByteArrayView digest)
{
    BnPtr h = OpenSslP256::fromBytes(digest);
    // One subtraction is enough: a 32-byte digest is below 2^256, which is less than 2N. A digest
    // of N + 5 becomes 5, and one below N stays as it is.
    if (BN_cmp(h.get(), OpenSslP256::order()) >= 0 && BN_sub(h.get(), h.get(), OpenSslP256::order()) != 1)
        OpenSslP256::backendFailed();
    return OpenSslP256::toFixed(h.get());
}

struct Signature {
    QByteArray r;
    QByteArray s;
};

// The nonce depends on the scalar and the digest alone, so signing the same message again gives
// the same r and s, although each run draws a fresh blinding factor.
Signature sign(QByteArrayView scalar, QByteArrayView message)
{
    BnPtr d = OpenSslP256::scalar(scalar);
    if (!d)
        invalidScalar();
    const QByteArray digest = CryptoPrimitives::sha256(message);
    const BIGNUM* n = OpenSslP256::order();
    const EC_GROUP* group = OpenSslP256::group();
    BnCtxPtr ctx = OpenSslP256::newCtx();
    BnPtr e = OpenSslP256::fromBytes(digest);  // bits2int: qlen equals the digest length
    // N is prime, so by Fermat's little theorem a^(N-2) is the inverse of a modulo N. The exponent
    // serves both k and b.
    BnPtr nMinus2 = OpenSslP256::newBn();
    if (!BN_copy(nMinus2.get(), n) || BN_sub_word(nMinus2.get(), 2) != 1)
        OpenSslP256::backendFailed();

    Rfc6979Generator candidates(scalar, bits2octets(digest));
    for (;;) {
        const SecureBuffer t = candidates.next();
        BnPtr k = OpenSslP256::fromBytes(t.view());
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        // A candidate outside 1..N-1 is replaced by the next one instead of being reduced modulo
        // N; reduction would favour small nonces and depart from RFC 6979.
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0)
            continue;

        // r = x(k × G) mod N
        EcPointPtr point(EC_POINT_new(group));
        BnPtr x = OpenSslP256::newBn();
        if (!point || EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1
            || EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get()) != 1)
            OpenSslP256::backendFailed();
        BnPtr r = OpenSslP256::newBn();
        // x is a field element below p, and p is larger than N, so x can reach or exceed N and has
        // to be reduced.
        if (BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1)
            OpenSslP256::backendFailed();
        // With r = 0 the private key would drop out of s, so ECDSA requires another nonce.
        if (BN_is_zero(r.get()))
            continue;

        // s = k^-1 (e + r d) mod N. The inverse is k^(N-2) by a constant-time exponentiation,
        // and the secret products are blinded by a random factor b (s = k^-1 b^-1 (b e + b r d)),
        // so that neither k nor d shapes the timing. b never changes the result.
        BnPtr kInverse = OpenSslP256::newBn();
        if (BN_mod_exp_mont_consttime(kInverse.get(), k.get(), nMinus2.get(), n, ctx.get(), nullptr) != 1)
            OpenSslP256::backendFailed();
        BnPtr b = OpenSslP256::newBn();
        // Drawing again until b lies in 1..N-1 keeps it uniform, and excluding zero guarantees
        // that it has an inverse.
        do {
            const SecureBuffer random = SecureRandom::secretBytes(32);
            b = OpenSslP256::fromBytes(random.view());
        } while (BN_is_zero(b.get()) || BN_cmp(b.get(), n) >= 0);
        BN_set_flags(b.get(), BN_FLG_CONSTTIME);
        BnPtr bInverse = OpenSslP256::newBn();
        BnPtr be = OpenSslP256::newBn();
        BnPtr brd = OpenSslP256::newBn();
        BnPtr s = OpenSslP256::newBn();
        // Traced with the small modulus 7 and k = 3, e = 2, r = 4, d = 5, b = 2: be = 4, and brd =
        // 10 mod 7 = 3, then 12 mod 7 = 5. The sum is 9 mod 7 = 2; times the inverse of k, 5,
        // gives 3; times the inverse of b, 4, gives 5. Unblinded, e + rd = 22 mod 7 = 1, and 1 × 5
        // = 5 as well. The inverse of b comes last, so the unblinded sum never appears.
        if (BN_mod_exp_mont_consttime(bInverse.get(), b.get(), nMinus2.get(), n, ctx.get(), nullptr) != 1
            || BN_mod_mul(be.get(), b.get(), e.get(), n, ctx.get()) != 1
            || BN_mod_mul(brd.get(), b.get(), d.get(), n, ctx.get()) != 1
            || BN_mod_mul(brd.get(), brd.get(), r.get(), n, ctx.get()) != 1
            || BN_mod_add(s.get(), be.get(), brd.get(), n, ctx.get()) != 1
            || BN_mod_mul(s.get(), s.get(), kInverse.get(), n, ctx.get()) != 1
            || BN_mod_mul(s.get(), s.get(), bInverse.get(), n, ctx.get()) != 1)
            OpenSslP256::backendFailed();
        // A zero s has no inverse, which verification needs, so the next nonce is tried.
        if (BN_is_zero(s.get()))
            continue;
        return Signature{OpenSslP256::toFixed(r.get()), OpenSslP256::toFixed(s.get())};
    }
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
}  // namespace

// Gives the candidate that sign tries first for the same scalar and a message with this digest.
// The argument is the digest itself and is not hashed again.
SecureBuffer P256Ecdsa::rfc6979Nonce(QByteArrayView scalar, QByteArrayView digest)
{
    if (!OpenSslP256::scalar(scalar))
        invalidScalar();
    if (digest.size() != 32)
        throw ArgumentError(QStringLiteral("digest.length"), QStringLiteral("must be exactly 32 bytes"));
    Rfc6979Generator candidates(scalar, bits2octets(digest));
    return candidates.next();
}

// Leaves s as computed, in either half of 1..N-1.
QByteArray P256Ecdsa::signRfc6979(QByteArrayView scalar, QByteArrayView message)
{
    const Signature sig = sign(scalar, message);
    return sig.r + sig.s;
}

// For any valid (r, s), (r, N - s) is valid too. Choosing the smaller s leaves one form per
// signature.
QByteArray P256Ecdsa::signDeterministic(QByteArrayView scalar, QByteArrayView message)
{
    Signature sig = sign(scalar, message);
    BnPtr s = OpenSslP256::fromBytes(sig.s);
    BnPtr half = OpenSslP256::newBn();
    if (BN_rshift1(half.get(), OpenSslP256::order()) != 1)
        OpenSslP256::backendFailed();
    // half is N / 2 rounded down. With 7 in place of N, half is 3: s = 5 becomes 2, and s = 3
    // stays.
    if (BN_cmp(s.get(), half.get()) > 0) {
        if (BN_sub(s.get(), OpenSslP256::order(), s.get()) != 1)
            OpenSslP256::backendFailed();
        sig.s = OpenSslP256::toFixed(s.get());
    }
    return sig.r + sig.s;
}

// Accepts s in both halves of its range, so the output of either signing method verifies. The
// message is hashed here, so callers pass it unhashed.
bool P256Ecdsa::verify(const P256PublicKey& key, QByteArrayView message, QByteArrayView signature)
{
    if (signature.size() != kSignatureBytes)
        return false;
    BnPtr r = OpenSslP256::fromBytes(signature.first(32));
    BnPtr s = OpenSslP256::fromBytes(signature.sliced(32));
    const BIGNUM* n = OpenSslP256::order();
    // ECDSA requires r and s in 1..N-1; values outside are refused before any key is built.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0)
        return false;

    // The key from its point, as OpenSSL's key import takes it: reading the SPKI instead would
    // run OpenSSL 3.0's decoder search, which costs several times the verification itself.
    unsigned char point[1 + 2 * P256PublicKey::kCoordinateBytes];
    point[0] = 0x04;  // uncompressed
    std::memcpy(point + 1, key.x().constData(), P256PublicKey::kCoordinateBytes);
    std::memcpy(point + 1 + P256PublicKey::kCoordinateBytes, key.y().constData(), P256PublicKey::kCoordinateBytes);
    char groupName[] = "prime256v1";
    // The parameters point to point and groupName instead of copying them, so both arrays have to
    // stay alive until EVP_PKEY_fromdata has returned.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> import(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* imported = nullptr;
    if (!import || EVP_PKEY_fromdata_init(import.get()) != 1
        || EVP_PKEY_fromdata(import.get(), &imported, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(imported);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. The smart pointers
    // therefore let go after this check; releasing earlier would leak on failure, and not
    // releasing would free both twice.
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return false;
    r.release();  // owned by sig now
    s.release();
    unsigned char* der = nullptr;
    // EVP expects the signature as DER. With der null, i2d_ECDSA_SIG allocates the buffer itself,
    // so it is released with OPENSSL_free below.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The result is kept in ok instead of being returned at once, so that der is freed on both
    // outcomes. Comparing with 1 turns OpenSSL's error codes into false as well. An empty message
    // may have a null data pointer, so "" stands in for it with length 0.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1
        && EVP_DigestVerify(ctx.get(), der, std::size_t(derLength),
                            reinterpret_cast<const unsigned char*>(message.isEmpty() ? "" : message.data()),
                            std::size_t(message.size()))
            == 1;
    OPENSSL_free(der);
    return ok;
}
