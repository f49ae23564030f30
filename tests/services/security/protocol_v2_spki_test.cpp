/*
 * Checks the strict readers for P-256 and RSA-2048 public keys in SPKI form, the low-S signature
 * rule, the device signature verifier, the key helper functions and P-256 key agreement. Most
 * malformed keys are built from DER helpers with one thing wrong at a time, and the expected
 * message tells which stage of the reader has to refuse them. The readers throw on bad input,
 * whereas the verifier, given the same kind of input, answers false. One fixed scalar supplies the
 * P-256 keys in most tests, and one RSA key generated at run time is shared by the tests that need
 * it.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "security_test_support.h"
#include "services/registry/registered_presence_key.h"
#include "services/security/crypto_primitives.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using sectest::der;
using sectest::derSequence;
using sectest::hex;
using sectest::hexOf;

namespace {

// The private key of the P-256 examples in RFC 6979. With the message "sample" its deterministic
// signature has a high S, which the verifier test below relies on.
const QByteArray kScalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

// Wraps the two contents in their DER headers without checking them, so wrong ones can be passed
// on purpose. The bit string content must bring its own leading byte for the number of unused
// bits, which is why callers put a zero byte before the point.
QByteArray p256Spki(const QByteArray& algorithmContent, const QByteArray& bitStringContent)
{
    return derSequence(derSequence(algorithmContent) + der(0x03, bitStringContent));
}

const QByteArray kEcOid = der(0x06, hex("2A8648CE3D0201"));
const QByteArray kP256Oid = der(0x06, hex("2A8648CE3D030107"));

// A real RSA-2048 key of OpenSSL's making, with its SPKI and an RS256 signer.
class RsaKey {
public:
    // The object owns the key handle and frees it in its destructor.
    RsaKey() : _key(EVP_RSA_gen(2048)) {}
    ~RsaKey() { EVP_PKEY_free(_key); }
    QByteArray spki() const
    {
        unsigned char* out = nullptr;
        // Given a null pointer, OpenSSL allocates the output itself and returns its length. The
        // bytes are copied into the array before that buffer goes back through OPENSSL_free.
        const int n = i2d_PUBKEY(_key, &out);
        QByteArray der(reinterpret_cast<const char*>(out), n);
        OPENSSL_free(out);
        return der;
    }
    QByteArray sign(QByteArrayView message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // With an RSA key and no further settings, OpenSSL signs with PKCS#1 v1.5 padding, which
        // together with SHA-256 is RS256.
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _key);
        std::size_t len = 0;
        // The first call has no output buffer and only reports the greatest possible length; the
        // second one signs and sets the length to what was really written, hence the final cut.
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        QByteArray sig(qsizetype(len), '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig.left(qsizetype(len));
    }

private:
    EVP_PKEY* _key;
};

// Generating the key is slow, so it happens on first use and only once. Its bytes differ from run
// to run, so tests may rely on its sizes but not on its values.
const RsaKey& rsaKey()
{
    static const RsaKey key;
    return key;
}

TEST(ProtocolV2SpkiTest, P256SpkiReaderAcceptsOnlyTheCanonicalForm)
{
    const P256PublicKey key = P256PublicKey::forScalar(kScalar);
    const QByteArray good = key.spki();
    // 26 header bytes, the unused-bits byte included, and 65 bytes of uncompressed point.
    ASSERT_EQ(good.size(), 91);
    EXPECT_EQ(good.first(26), P256PublicKey::spkiHeader().toByteArray());
    EXPECT_EQ(ProtocolV2Spki::parseP256(good), key);

    const QByteArray point = key.uncompressedPoint();
    QByteArray longForm = good;
    // Spells the same content length, 0x59 or 89, in the long form. DER requires the short form
    // below 128, so one key has just one accepted encoding.
    longForm.replace(0, 2, hex("3081 59"));
    QByteArray offCurve = good;
    // Byte 90 is the last byte of Y. The structure stays valid and only the curve equation can
    // expose the change.
    offCurve[90] = char(offCurve[90] ^ 0x01);
    // The prefix is 02 or 03 depending on whether Y is even or odd, read from the last of the 65
    // point bytes. It names the same point, but only the uncompressed form is admitted.
    QByteArray compressed = QByteArray(1, '\0') + char(0x02 | (point[64] & 1)) + key.x();
    QByteArray indefinite = good;
    // 0x80 announces an indefinite length, which BER allows and DER does not.
    indefinite[1] = char(0x80);
    // This X is the field prime plus 5, and the next constant has plain 5 with the same Y. Modulo
    // the prime both are one point, so a reader that reduced X quietly would accept two spellings
    // of a single key.
    const QByteArray unreducedX = QByteArray(1, '\0') + hex("04 ffffffff00000001000000000000000000000001000000000000000000000004"
                                                              "459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc");
    const QByteArray reducedX = QByteArray(1, '\0') + hex("04 0000000000000000000000000000000000000000000000000000000000000005"
                                                            "459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc");
    // The messages follow the stages of the reader: size bound, DER form, outer structure,
    // algorithm, point. The 4,097 bytes of 0x30 are malformed DER as well, yet the size message is
    // expected, so the bound has to be tested before parsing starts. The RSA key is well-formed
    // and gets as far as the algorithm.
    const struct {
        const char* name;
        QByteArray spki;
        const char* message;
    } cases[] = {
        {"curve parameter NULL", p256Spki(kEcOid + der(0x05, {}), QByteArray(1, '\0') + point),
         "Invalid P-256 SPKI algorithm."},
        {"curve parameter absent", p256Spki(kEcOid, QByteArray(1, '\0') + point), "Invalid P-256 SPKI algorithm."},
        {"P-384 curve", p256Spki(kEcOid + der(0x06, hex("2B81040022")), QByteArray(1, '\0') + point),
         "Invalid P-256 SPKI algorithm."},
        {"algorithm and curve swapped", p256Spki(kP256Oid + kEcOid, QByteArray(1, '\0') + point),
         "Invalid P-256 SPKI algorithm."},
        {"compressed point", p256Spki(kEcOid + kP256Oid, compressed), "Invalid P-256 public point."},
        {"point off the curve", offCurve, "Invalid P-256 public point."},
        {"all-zero point", p256Spki(kEcOid + kP256Oid, QByteArray(1, '\0') + '\x04' + QByteArray(64, '\0')),
         "Invalid P-256 public point."},
        {"X not reduced below p", p256Spki(kEcOid + kP256Oid, unreducedX), "Invalid P-256 public point."},
        {"long length form", longForm, "Invalid canonical DER."},
        {"indefinite length", indefinite, "Invalid canonical DER."},
        {"one trailing byte", good + '\0', "Invalid canonical DER."},
        {"truncated", good.left(90), "Invalid canonical DER."},
        {"octet string for the key", derSequence(derSequence(kEcOid + kP256Oid) + der(0x04, QByteArray(1, '\0') + point)),
         "Invalid P-256 SPKI."},
        {"three elements", derSequence(derSequence(kEcOid + kP256Oid) + der(0x03, QByteArray(1, '\0') + point) + der(0x05, {})),
         "Invalid P-256 SPKI."},
        {"not a sequence", der(0x04, good), "Invalid canonical DER."},
        {"empty", QByteArray(), "Invalid bounded DER."},
        {"4,097 bytes", QByteArray(4097, '\x30'), "Invalid bounded DER."},
        {"RSA key", rsaKey().spki(), "Invalid P-256 SPKI algorithm."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage<FormatError>([&] { ProtocolV2Spki::parseP256(c.spki); }), QString::fromLatin1(c.message));
    }
    // The reduced spelling of that point is an ordinary valid key.
    EXPECT_EQ(ProtocolV2Spki::parseP256(p256Spki(kEcOid + kP256Oid, reducedX)).x(), reducedX.mid(2, 32));
}

TEST(ProtocolV2SpkiTest, RsaSpkiReaderAdmitsOnly2048BitKeysWithExponent65537)
{
    const QByteArray good = rsaKey().spki();
    const RsaPublicKey key = ProtocolV2Spki::parseRsa2048(good);
    // The reader returns the modulus without its DER sign byte: 2048 bits are 256 bytes.
    EXPECT_EQ(key.modulus().size(), 256);
    EXPECT_EQ(key.exponent(), 65537);

    // The top bit of a 2048-bit modulus is set, so its DER integer needs a zero byte in front to
    // count as positive.
    const QByteArray modulus = QByteArray(1, '\0') + key.modulus();  // INTEGER content
    const QByteArray e = hex("010001");
    QByteArray modulus2047 = key.modulus();
    // Clears the two top bits and sets the second one again, which leaves a number of exactly
    // 2,047 bits. Its sign bit is clear, so it needs no zero byte and only the size is wrong.
    modulus2047[0] = char((modulus2047[0] & 0x3F) | 0x40);
    // The bare modulus without the zero byte: its set top bit makes the integer negative in DER.
    QByteArray negative = key.modulus();
    const QByteArray algorithm = derSequence(der(0x06, hex("2A864886F70D010101")) + der(0x05, {}));
    const QByteArray innerKey = derSequence(der(0x02, modulus) + der(0x02, e));
    // One zero byte too many is an encoding error, not a size error, because DER integers must be
    // minimal. In the row with unused bits the last byte becomes 02, so the bit declared unused
    // really is zero as DER demands, and the declaration itself is what gets refused. The
    // 2,056-bit modulus has 257 bytes after its sign byte.
    const struct {
        const char* name;
        QByteArray spki;
        const char* message;
    } cases[] = {
        {"2,047-bit modulus", sectest::rsaSpki(modulus2047, e), "RSA key must be 2048-bit with e=65537."},
        {"e = 3", sectest::rsaSpki(modulus, hex("03")), "RSA key must be 2048-bit with e=65537."},
        {"negative modulus", sectest::rsaSpki(negative, e), "RSA key must be 2048-bit with e=65537."},
        {"zero modulus", sectest::rsaSpki(hex("00"), e), "RSA key must be 2048-bit with e=65537."},
        {"2,056-bit modulus", sectest::rsaSpki(QByteArray(1, '\0') + key.modulus() + '\x01', e),
         "RSA key must be 2048-bit with e=65537."},
        {"padded modulus", sectest::rsaSpki(QByteArray(1, '\0') + modulus, e), "Invalid canonical DER."},
        {"no NULL parameter", sectest::rsaSpki(modulus, e, false), "Invalid RSA SPKI algorithm."},
        {"unused bits declared", derSequence(algorithm + der(0x03, QByteArray(1, '\x01') + innerKey.left(innerKey.size() - 1) + '\x02')),
         "Invalid RSA SPKI bit string."},
        {"empty bit string", derSequence(algorithm + der(0x03, QByteArray(1, '\0'))), "Invalid RSA SPKI bit string."},
        {"three integers", derSequence(algorithm + der(0x03, QByteArray(1, '\0') + derSequence(der(0x02, modulus) + der(0x02, e) + der(0x02, e)))),
         "Invalid RSA public key."},
        {"inner key not a sequence", derSequence(algorithm + der(0x03, QByteArray(1, '\0') + der(0x02, modulus))),
         "Invalid canonical DER."},
        {"inner key with a trailing byte", derSequence(algorithm + der(0x03, QByteArray(1, '\0') + innerKey + '\0')),
         "Invalid canonical DER."},
        {"P-256 key", P256PublicKey::forScalar(kScalar).spki(), "Invalid RSA SPKI algorithm."},
        {"a lone sequence", derSequence(algorithm), "Invalid RSA SPKI."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage<FormatError>([&] { ProtocolV2Spki::parseRsa2048(c.spki); }), QString::fromLatin1(c.message));
    }
}

TEST(ProtocolV2SpkiTest, RawSignaturesMustBeLowS)
{
    const QByteArray r = hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
    const QByteArray n = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // N is odd, so floor(N/2) and floor(N/2) + 1 add up to N. Each is the other's counterpart
    // under s to N - s, and the rule accepts just the lower of the two.
    const QByteArray half = hex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
    const QByteArray halfPlusOne = hex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9");
    const QByteArray one = hex("0000000000000000000000000000000000000000000000000000000000000001");
    // The upper half is closed only to s; r may go up to N - 1.
    const QByteArray nMinusOne = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
    // The check looks at length and ranges alone, without key or message, so these r and s values
    // need not belong to a real signature.
    const struct {
        const char* name;
        QByteArray signature;
        bool canonical;
    } cases[] = {
        {"s = floor(N/2)", r + half, true},
        {"s = floor(N/2) + 1", r + halfPlusOne, false},
        {"s = 1", r + one, true},
        {"s = 0", r + QByteArray(32, '\0'), false},
        {"r = 0", QByteArray(32, '\0') + one, false},
        {"r = N - 1", nMinusOne + one, true},
        {"r = N", n + one, false},
        {"63 bytes", (r + half).left(63), false},
        {"65 bytes", r + half + '\0', false},
        {"empty", QByteArray(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProtocolV2Spki::isCanonicalRawP256Signature(c.signature), c.canonical);
        if (c.canonical) {
            const P256Signature parsed = ProtocolV2Spki::parseRawLowSP256Signature(c.signature);
            // Both halves keep their full 32 bytes. For s = 1 the 31 leading zeros must survive,
            // or the joined text would be shorter than the input.
            EXPECT_EQ(parsed.r() + parsed.s(), c.signature);
        } else {
            EXPECT_EQ(thrownMessage<FormatError>([&] { ProtocolV2Spki::parseRawLowSP256Signature(c.signature); }),
                      QStringLiteral("Expected a raw low-S P-256 signature."));
        }
    }
}

TEST(DeviceSignatureVerifierTest, DeviceMessages)
{
    const auto& verifier = PointyCastleDeviceSignatureVerifier::instance();
    const QByteArray spki = P256PublicKey::forScalar(kScalar).spki();
    const QByteArray message = "Halvyra/v2/example";
    const QByteArray signature = P256Ecdsa::signDeterministic(kScalar, message);
    EXPECT_TRUE(verifier.verifyDeviceMessage(message, signature, spki));

    // The same signature turned high-S (s replaced by N - s) is valid ECDSA but refused.
    const QByteArray highS = P256Ecdsa::signRfc6979(kScalar, "sample");
    // Shows that the signature is mathematically valid, so the refusal on the next line can only
    // come from the low-S rule.
    EXPECT_TRUE(P256Ecdsa::verify(P256PublicKey::forScalar(kScalar), "sample", highS));
    EXPECT_FALSE(verifier.verifyDeviceMessage("sample", highS, spki));
    EXPECT_TRUE(verifier.verifyDeviceMessage("sample", P256Ecdsa::signDeterministic(kScalar, "sample"), spki));

    QByteArray otherMessage = message;
    otherMessage[0] = 'h';
    // A different but valid key, from the scalar 7, so the refusal comes from the signature check
    // and not from parsing.
    const QByteArray otherSpki = P256PublicKey::forScalar(QByteArray(31, '\0') + '\x07').spki();
    EXPECT_FALSE(verifier.verifyDeviceMessage(otherMessage, signature, spki));
    EXPECT_FALSE(verifier.verifyDeviceMessage(message, signature, otherSpki));
    // A truncated or empty key makes the SPKI reader throw, but the verifier has to turn that into
    // a plain false; an exception here would fail the test. The same goes for the 63-byte
    // signature.
    EXPECT_FALSE(verifier.verifyDeviceMessage(message, signature, spki.left(90)));
    EXPECT_FALSE(verifier.verifyDeviceMessage(message, signature, QByteArray()));
    EXPECT_FALSE(verifier.verifyDeviceMessage(message, signature.left(63), spki));
    // The verifier hashes the message itself: a signature over the digest is not one over the message.
    EXPECT_FALSE(verifier.verifyDeviceMessage(CryptoPrimitives::sha256(message), signature, spki));
}

TEST(DeviceSignatureVerifierTest, UserPresenceWithBothAlgorithms)
{
    const auto& verifier = PointyCastleDeviceSignatureVerifier::instance();
    const QByteArray input = "presence challenge";
    const PointyCastleProtocolV2Crypto crypto;

    const QByteArray ecSpki = P256PublicKey::forScalar(kScalar).spki();
    const RegisteredPresenceKey es256(UserPresenceAlgorithm::es256, keyIdForSpki(ecSpki, crypto), ecSpki);
    // The order of arguments differs from verifyDeviceMessage: here the signature comes before the
    // signed input, and both are byte arrays, so the compiler does not notice a swap.
    EXPECT_TRUE(verifier.verifyUserPresence(es256, P256Ecdsa::signDeterministic(kScalar, input), input));
    EXPECT_FALSE(verifier.verifyUserPresence(es256, P256Ecdsa::signDeterministic(kScalar, "other"), input));

    const QByteArray rsaSpki = rsaKey().spki();
    const RegisteredPresenceKey rs256(UserPresenceAlgorithm::rs256, keyIdForSpki(rsaSpki, crypto), rsaSpki);
    const QByteArray rsaSignature = rsaKey().sign(input);
    // An RSA signature is as long as the modulus, 256 bytes for 2048 bits. The cases below that
    // cut it to 255 bytes or flip byte 100 build on this.
    ASSERT_EQ(rsaSignature.size(), 256);
    EXPECT_TRUE(verifier.verifyUserPresence(rs256, rsaSignature, input));
    EXPECT_FALSE(verifier.verifyUserPresence(rs256, rsaSignature, "other input"));
    EXPECT_FALSE(verifier.verifyUserPresence(rs256, rsaSignature.left(255), input));
    QByteArray flipped = rsaSignature;
    flipped[100] = char(flipped[100] ^ 1);
    EXPECT_FALSE(verifier.verifyUserPresence(rs256, flipped, input));
    // A key whose algorithm does not match its SPKI never verifies.
    EXPECT_FALSE(verifier.verifyUserPresence(RegisteredPresenceKey(UserPresenceAlgorithm::rs256, QString(), ecSpki),
                                             QByteArray(256, 'x'), input));
    // Building a key with a mismatched algorithm does not throw; the mismatch shows only when
    // verifying. The signature is a genuine one for the scalar, so it is the RSA key under es256
    // that causes the refusal.
    EXPECT_FALSE(verifier.verifyUserPresence(RegisteredPresenceKey(UserPresenceAlgorithm::es256, QString(), rsaSpki),
                                             P256Ecdsa::signDeterministic(kScalar, input), input));

    const RegisteredPresenceKey copy = es256.snapshot();
    EXPECT_EQ(copy.presenceSpki(), ecSpki);
    EXPECT_EQ(copy.keyId(), es256.keyId());
}

TEST(ProtocolV2KeyFunctionsTest, KeyIdsComparisonAndAlgorithmNames)
{
    const PointyCastleProtocolV2Crypto crypto;
    const QByteArray spki = P256PublicKey::forScalar(kScalar).spki();
    const QString id = keyIdForSpki(spki, crypto);
    // The key id is the SHA-256 of the SPKI bytes in lower-case hex, two characters for each of
    // the 32 bytes.
    EXPECT_EQ(id, hexOf(CryptoPrimitives::sha256(spki)));
    EXPECT_EQ(id.size(), 64);
    EXPECT_EQ(id, id.toLower());
    // The bytes are hashed as given, without parsing.
    EXPECT_EQ(keyIdForSpki("not der", crypto).size(), 64);

    // The rows with zero bytes matter most: a comparison that only collects differing bits,
    // treating absent bytes as zero, would call one zero byte equal to none or to two. Length has
    // to count as a difference of its own.
    const struct {
        QByteArray a, b;
        bool equal;
    } cases[] = {
        {QByteArray(), QByteArray(), true},         {QByteArray(1, '\0'), QByteArray(), false},
        {QByteArray(1, '\0'), QByteArray(2, '\0'), false}, {"abc", "abc", true},
        {"abc", "abd", false},                       {"abc", "abcd", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(constantTimeBytesEqual(c.a, c.b), c.equal) << c.a.toHex().constData() << " " << c.b.toHex().constData();

    EXPECT_EQ(userPresenceAlgorithmFromWireName(JsonValue("ES256")), UserPresenceAlgorithm::es256);
    EXPECT_EQ(userPresenceAlgorithmFromWireName(JsonValue("RS256")), UserPresenceAlgorithm::rs256);
    // Wire names are case-sensitive, and an unknown name, a number or a null value gives an empty
    // result, not an exception.
    EXPECT_EQ(userPresenceAlgorithmFromWireName(JsonValue("rs256")), std::nullopt);
    EXPECT_EQ(userPresenceAlgorithmFromWireName(JsonValue(256)), std::nullopt);
    EXPECT_EQ(userPresenceAlgorithmFromWireName(JsonValue()), std::nullopt);
    // Two spellings exist for each algorithm: this longer text and the short wire name on the next
    // line. Only the short form is shown to be readable back.
    EXPECT_EQ(userPresenceAlgorithmText(UserPresenceAlgorithm::rs256), QStringLiteral("UserPresenceAlgorithm.rs256"));
    EXPECT_EQ(userPresenceAlgorithmWireName(UserPresenceAlgorithm::es256), QStringLiteral("ES256"));
}

TEST(P256KeyAgreementTest, MatchesNistCdhVectorAndBothSidesAgree)
{
    // NIST CAVS ECC CDH primitive test, P-256, COUNT = 0.
    const QByteArray d = hex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
    const auto peer = P256PublicKey::fromCoordinates(hex("700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"),
                                                     hex("db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
    // The coordinates give an optional, which is empty when they form no key, so this must hold
    // before the pointer-style uses below.
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(hexOf(P256PublicKey::forScalar(d).x()),
              QStringLiteral("ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"));
    // The expected value is the bare X coordinate of the shared point, with no hash or key
    // derivation applied to it.
    EXPECT_EQ(hexOf(P256KeyAgreement::sharedSecret(d, *peer)),
              QStringLiteral("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"));

    const QByteArray a = QByteArray(31, '\0') + '\x03';
    const QByteArray b = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");  // N - 1
    // One side computes 3 times -G and the other -1 times 3G, since N - 1 acts as -1. Both reach
    // the same point, so the secrets must match, with the largest valid scalar on one side.
    EXPECT_TRUE(P256KeyAgreement::sharedSecret(a, P256PublicKey::forScalar(b))
                    .constantTimeEquals(P256KeyAgreement::sharedSecret(b, P256PublicKey::forScalar(a)).view()));

    // Zero, N itself and a scalar of 31 bytes: valid scalars are 32 bytes long and lie between 1
    // and N - 1. Key agreement, public key derivation and signing must each refuse all three.
    for (const QByteArray& bad : {QByteArray(32, '\0'), hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
                                  QByteArray(31, '\x01')}) {
        EXPECT_THROW(P256KeyAgreement::sharedSecret(bad, *peer), ArgumentError);
        EXPECT_THROW(P256PublicKey::forScalar(bad), ArgumentError);
        EXPECT_THROW(P256Ecdsa::signDeterministic(bad, "m"), ArgumentError);
    }
}

}  // namespace
