// Published known-answer vectors for the primitives under every sealed format:
// AES-256-GCM (the GCM standard's test cases 13 to 16, as published with
// NIST SP 800-38D), HKDF-SHA-256 (RFC 5869 A.1-A.3), HMAC-SHA-256 (RFC 4231 4.2-4.8),
// PBKDF2-HMAC-SHA-256 (RFC 7914 section 11), SHA-256 (FIPS 180-4 examples) and
// deterministic ECDSA (RFC 6979 A.2.5, P-256 with SHA-256).

#include "security_test_support.h"
#include "services/security/crypto_key_derivation.h"
#include "services/security/crypto_primitives.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"

#include <gtest/gtest.h>

using sectest::hex;
using sectest::hexOf;

namespace {

// Apart from the name, the fields hold hex text, two digits per byte. Ciphertext, tag and
// plaintext are compared as text, so they must be in the lower case that hexOf writes.
struct GcmVector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};

// TC15 and TC16 share this 32-byte key. The TC15 plaintext below has 64 bytes, exactly four AES
// blocks.
const char* kGcmKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* kGcmPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* kGcmCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";

// TC16 cuts the TC15 plaintext to 60 bytes, leaving a partial last block, and adds 20 bytes of
// associated data. GCM encrypts in counter mode, so the TC16 ciphertext is the first 60 bytes of
// the TC15 one, while the tag differs because it also covers the associated data and the lengths.
const GcmVector kGcmVectors[] = {
    {"TC13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"TC14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"TC15", kGcmKey15, "cafebabefacedbaddecaf888", kGcmPlain15, "", kGcmCipher15, "b094dac5d93471bdec1a502270e3cc6c"},
    {"TC16", kGcmKey15, "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoKnownAnswers, Aes256GcmEncryptsAndDecryptsPublishedVectors)
{
    const PointyCastleProtocolV2Crypto crypto;
    for (const GcmVector& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        // The arguments run key, nonce, associated data, text, and all come from hex() with the
        // same type. A swapped pair would still compile and would show only as a wrong result.
        const AeadBox box = crypto.aes256GcmEncrypt(hex(v.key), hex(v.nonce), hex(v.aad), hex(v.plaintext));
        EXPECT_EQ(hexOf(box.ciphertext()), QString::fromLatin1(v.ciphertext));
        EXPECT_EQ(hexOf(box.tag()), QString::fromLatin1(v.tag));
        EXPECT_EQ(box.nonce(), hex(v.nonce));
        // Decryption gets the published ciphertext and tag, not the box just made, so an error
        // shared by both directions cannot cancel itself out.
        const SecureBuffer plain =
            crypto.aes256GcmDecrypt(hex(v.key), hex(v.nonce), hex(v.aad), hex(v.ciphertext), hex(v.tag));
        EXPECT_EQ(hexOf(plain), QString::fromLatin1(v.plaintext));
    }
}

// prk is the expected result of the extract step alone, okm that of extract and expand together,
// cut to length bytes. Expand works in blocks of 32 bytes, so 42 bytes take two blocks and 82 take
// three.
struct HkdfVector {
    const char* name;
    QByteArray ikm;
    QByteArray salt;
    QByteArray info;
    qsizetype length;
    const char* prk;
    const char* okm;
};

// The upper bound is excluded: range(0x00, 0x0d) gives the 13 bytes 00 to 0c, and range(0xb0,
// 0x100) ends with ff. Values above 0x7f keep their bit pattern in the cast to char. The result is
// empty when from is not below to.
QByteArray range(int from, int to)
{
    QByteArray out;
    for (int i = from; i < to; ++i)
        out.append(char(i));
    return out;
}

TEST(CryptoKnownAnswers, HkdfSha256MatchesRfc5869)
{
    const HkdfVector vectors[] = {
        {"A.1", QByteArray(22, '\x0b'), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
         "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", QByteArray(22, '\x0b'), QByteArray(), QByteArray(), 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    const PointyCastleProtocolV2Crypto crypto;
    for (const HkdfVector& v : vectors) {
        SCOPED_TRACE(v.name);
        // The salt comes last here, after the length, while CryptoKeyDerivation::hkdfSha256 below
        // takes it third and has no length. A.3 passes an empty salt as it is, so the function
        // itself has to treat that as 32 zero bytes.
        EXPECT_EQ(hexOf(crypto.hkdfSha256(v.ikm, v.info, v.length, v.salt)), QString::fromLatin1(v.okm));
        // Extract alone is HMAC(salt, IKM), with the zero salt for an empty one.
        const QByteArray salt = v.salt.isEmpty() ? QByteArray(32, '\0') : v.salt;
        // hmacSha256 takes the data first and the key second. In the extract step the salt is the
        // key and the input keying material is the data.
        EXPECT_EQ(hexOf(crypto.hmacSha256(v.ikm, salt)), QString::fromLatin1(v.prk));
    }
    // The 32-byte form every caller uses is the prefix of the longer output.
    EXPECT_EQ(hexOf(CryptoKeyDerivation::hkdfSha256(vectors[0].ikm, vectors[0].info, vectors[0].salt)),
              QString::fromLatin1(vectors[0].okm).left(64));
}

struct HmacVector {
    const char* name;
    QByteArray key;
    QByteArray data;
    const char* mac;  // a prefix for the truncated case
};

// The key lengths lie on both sides of the 64-byte SHA-256 block. "Jefe" has 4 bytes and is padded
// with zeros, while the 131-byte keys of 4.7 and 4.8 are first hashed down to 32 bytes.
TEST(CryptoKnownAnswers, HmacSha256MatchesRfc4231)
{
    const HmacVector vectors[] = {
        {"4.2", QByteArray(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4.3", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4.4", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4.5", range(0x01, 0x1a), QByteArray(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"4.6", QByteArray(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"4.7", QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"4.8", QByteArray(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    const PointyCastleProtocolV2Crypto crypto;
    for (const HmacVector& v : vectors) {
        SCOPED_TRACE(v.name);
        const QString mac = hexOf(crypto.hmacSha256(v.data, v.key));
        // Case 4.6 publishes only 32 hex digits, so just the first 16 bytes of its MAC are
        // compared. The other cases give all 64 digits, which makes the prefix test a comparison
        // of the whole MAC.
        EXPECT_TRUE(mac.startsWith(QString::fromLatin1(v.mac))) << mac.toStdString();
    }
}

TEST(CryptoKnownAnswers, Pbkdf2HmacSha256MatchesRfc7914)
{
    struct Vector {
        const char* password;
        const char* salt;
        int iterations;
        const char* key;
    };
    // With one iteration the result depends only on how password, salt and block number enter the
    // HMAC; the 80,000 iterations of the second vector add the repeated XOR of the rounds.
    const Vector vectors[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30b"
         "d509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0"
         "78478f62b397f33c8d"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.password);
        // 64 bytes need two SHA-256 blocks of 32 bytes, so the second half of each key also checks
        // the block counter.
        EXPECT_EQ(hexOf(CryptoPrimitives::pbkdf2HmacSha256(v.password, v.salt, v.iterations, 64)),
                  QString::fromLatin1(v.key));
    }
    // The frozen profile (120,000 iterations, 16-byte salt, 32 bytes), cross-checked with
    // Python's hashlib.pbkdf2_hmac; non-ASCII passphrases are hashed as UTF-8.
    EXPECT_EQ(hexOf(CryptoKeyDerivation::pbkdf2Sha256(QStringLiteral("correct horse battery staple"), range(0, 16))),
              QStringLiteral("e962ebd8267bc839386d4608bbc3c8ac36bfb215faa8544e3a4e2cbccec84806"));
    // The passphrase has seven code points of three UTF-8 bytes each, so 21 bytes go into the
    // hash. The salt is the same 00 to 0f as above, and only the passphrase differs.
    EXPECT_EQ(hexOf(CryptoKeyDerivation::pbkdf2Sha256(QString::fromUtf8("पासवर्ड"), range(0, 16))),
              QStringLiteral("5a9c5e0fb6d9bb022edebf4a1b5157af5faf40f963c000e73242469559587879"));
}

TEST(CryptoKnownAnswers, Sha256MatchesFips180Examples)
{
    const PointyCastleProtocolV2Crypto crypto;
    // Empty input is not an error: it has a digest of its own.
    EXPECT_EQ(hexOf(crypto.sha256({})), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(hexOf(crypto.sha256("abc")), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // This message has 56 bytes. Padding adds at least 9 more, one marker byte and an 8-byte
    // length, which makes 65 and forces a second 64-byte block; "abc" fits in one.
    EXPECT_EQ(hexOf(crypto.sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
}

// RFC 6979 A.2.5: the P-256 key and its signatures with SHA-256.
const char* kRfc6979Private = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

// The nonce is derived from the private key and the message digest instead of being drawn at
// random, so k, r and s are fixed for each message and can be compared exactly.
TEST(CryptoKnownAnswers, DeterministicEcdsaMatchesRfc6979)
{
    struct Vector {
        const char* message;
        const char* k;
        const char* r;
        const char* s;
    };
    const Vector vectors[] = {
        {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
         "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
         "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    const QByteArray d = hex(kRfc6979Private);
    const P256PublicKey publicKey = P256PublicKey::forScalar(d);
    // The public point is computed from the private scalar, so these two checks cover the curve
    // multiplication before any signature relies on it.
    EXPECT_EQ(hexOf(publicKey.x()), QStringLiteral("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"));
    EXPECT_EQ(hexOf(publicKey.y()), QStringLiteral("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"));

    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.message);
        const QByteArray digest = CryptoPrimitives::sha256(v.message);
        // rfc6979Nonce takes the digest, while signRfc6979 and verify take the message itself.
        // Checking k separately tells an error in deriving the nonce from one in the signature
        // arithmetic.
        EXPECT_EQ(hexOf(P256Ecdsa::rfc6979Nonce(d, digest)), QString::fromLatin1(v.k));
        const QByteArray raw = P256Ecdsa::signRfc6979(d, v.message);
        // The signature is r followed by s, 32 bytes each with no DER wrapping, so the expected
        // text is the two hex strings joined.
        EXPECT_EQ(hexOf(raw), QString::fromLatin1(v.r) + QString::fromLatin1(v.s));
        EXPECT_TRUE(P256Ecdsa::verify(publicKey, v.message, raw));
    }

    // "sample" has a high S: the low-S form carries N - s and still verifies.
    const QByteArray lowS = P256Ecdsa::signDeterministic(d, "sample");
    // Replacing s by N - s leaves r as it was, so the first half still matches the vector.
    EXPECT_EQ(hexOf(lowS.first(32)), QString::fromLatin1(vectors[0].r));
    // The published s starts with f7cb, above half the group order (7fff...), so signDeterministic
    // returns N - s, which starts with 0834.
    EXPECT_EQ(hexOf(lowS.sliced(32)), QStringLiteral("0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9"));
    // verify() accepts both forms: it took the high-S signature of the same message in the loop
    // above. Two valid signatures of one message can therefore differ in their bytes.
    EXPECT_TRUE(P256Ecdsa::verify(publicKey, "sample", lowS));
    // "test" already has a low S and is left alone.
    EXPECT_EQ(P256Ecdsa::signDeterministic(d, "test"), P256Ecdsa::signRfc6979(d, "test"));
}

}  // namespace
