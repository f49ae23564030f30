/*
 * Checks the one-shot AES-256-GCM, hash and HKDF calls, the base64url byte forms, the passphrase
 * key derivation and the two GCM stream classes. Two fixtures hold a fixed key and nonce, so
 * results repeat from run to run and the one-shot cipher can serve as the reference for the buffer
 * forms and the streams. Refusals are matched by exception type and often by exact name or
 * message, so the order of argument checks and the wording of errors count as behaviour here. The
 * stream tests depend on call order: updates first, then one finish, after which the object
 * accepts nothing more.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "runtime/state_error.h"
#include "security_test_support.h"
#include "services/security/aes256_gcm_stream_decryptor.h"
#include "services/security/aes256_gcm_stream_encryptor.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/crypto_key_derivation.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <functional>

using sectest::hex;

namespace {

// The name and message of the ArgumentError (or RangeError) a call throws.
template <typename F>
std::pair<QString, QString> argumentFailure(F&& call)
{
    try {
        call();
    } catch (const ArgumentError& e) {
        return {e.name(), e.message()};
    }
    // A call that throws nothing gives a pair of empty strings, which matches no expected name, so
    // a missing check fails the comparison. Exceptions of other types pass through to gtest.
    return {};
}

// One byte over the limit, 67,108,865 bytes, built once and then shared by reference, because
// filling such a buffer anew for each case would be slow.
const QByteArray& oversized()
{
    static const QByteArray bytes(ProtocolV2Crypto::kMaximumInputBytes + 1, 'x');
    return bytes;
}

class ProtocolV2CryptoTest : public ::testing::Test {
protected:
    PointyCastleProtocolV2Crypto crypto;
    const QByteArray key = QByteArray(32, '\x11');
    const QByteArray nonce = QByteArray(12, '\x22');
};

TEST_F(ProtocolV2CryptoTest, ArgumentChecksRunInTheirOrder)
{
    using P = std::pair<QString, QString>;
    const QString exact32 = QStringLiteral("must be exactly 32 bytes");
    // The key is checked before the nonce, even when both are wrong.
    EXPECT_EQ(argumentFailure([&] { crypto.aes256GcmEncrypt(QByteArray(31, 'k'), QByteArray(11, 'n'), {}, {}); }),
              P(QStringLiteral("key.length"), exact32));
    EXPECT_EQ(argumentFailure([&] { crypto.aes256GcmEncrypt(key, QByteArray(13, 'n'), {}, {}); }),
              P(QStringLiteral("nonce.length"), QStringLiteral("must be exactly 12 bytes")));
    // Key and nonce are right here, so the short tag is the first thing to be wrong. The next call
    // spoils the key as well and expects the key to be named, which places the key check before
    // the tag check.
    EXPECT_EQ(argumentFailure([&] { crypto.aes256GcmDecrypt(key, nonce, {}, {}, QByteArray(15, 't')); }),
              P(QStringLiteral("tag.length"), QStringLiteral("must be exactly 16 bytes")));
    EXPECT_EQ(argumentFailure([&] { crypto.aes256GcmDecrypt(QByteArray(33, 'k'), nonce, {}, {}, QByteArray(15, 't')); }),
              P(QStringLiteral("key.length"), exact32));
    // An empty HMAC key fails before the (oversized) input is looked at.
    EXPECT_EQ(argumentFailure([&] { crypto.hmacSha256(oversized(), {}); }),
              P(QStringLiteral("key.length"), QStringLiteral("must be nonzero")));
    EXPECT_EQ(crypto.hmacSha256("data", "k").size(), 32);
}

TEST_F(ProtocolV2CryptoTest, EveryInputIsBoundedTo64MiB)
{
    // 67108864 is 64 * 1024 * 1024, and both ends belong to the range. The text is spelled out by
    // hand, so a changed limit has to be changed here too.
    const QString range = QStringLiteral("must be in the range 0..67108864");
    // Where a row passes two oversized arguments, the expected name tells which is checked first.
    // HKDF takes info second and salt last, yet with both too long it must name the salt; the
    // cipher calls take the AAD before the data, yet must name the plaintext or ciphertext. The
    // row after each such pair leaves only the other argument too long, to show that it is bounded
    // as well.
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"input.length", [&] { crypto.sha256(oversized()); }},
        {"key.length", [&] { crypto.hmacSha256("x", oversized()); }},
        {"input.length", [&] { crypto.hmacSha256(oversized(), "k"); }},
        {"ikm.length", [&] { crypto.hkdfSha256(oversized(), {}, 32, {}); }},
        {"salt.length", [&] { crypto.hkdfSha256("ikm", oversized(), 32, oversized()); }},
        {"info.length", [&] { crypto.hkdfSha256("ikm", oversized(), 32, {}); }},
        {"plaintext.length", [&] { crypto.aes256GcmEncrypt(key, nonce, oversized(), oversized()); }},
        {"aad.length", [&] { crypto.aes256GcmEncrypt(key, nonce, oversized(), {}); }},
        {"ciphertext.length", [&] { crypto.aes256GcmDecrypt(key, nonce, oversized(), oversized(), QByteArray(16, 't')); }},
        {"aad.length", [&] { crypto.aes256GcmDecrypt(key, nonce, oversized(), {}, QByteArray(16, 't')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returns normally; without this line a missing bound would
            // pass unnoticed.
            ADD_FAILURE() << "no RangeError";
        } catch (const RangeError& e) {
            EXPECT_EQ(e.name(), QString::fromLatin1(c.name));
            EXPECT_EQ(e.message(), range);
        }
    }
    // Exactly the bound is accepted.
    EXPECT_EQ(crypto.sha256(QByteArrayView(oversized()).first(ProtocolV2Crypto::kMaximumInputBytes)).size(), 32);
}

TEST_F(ProtocolV2CryptoTest, AnyChangedBitFailsAuthentication)
{
    const QByteArray aad = "header";
    const AeadBox box = crypto.aes256GcmEncrypt(key, nonce, aad, "clinical payload");
    // The untouched box has to open first, otherwise the refusals below could come from a
    // decryptor that refuses everything.
    EXPECT_EQ(crypto.aes256GcmDecrypt(key, nonce, aad, box.ciphertext(), box.tag()).view(), "clinical payload");
    // Takes its array by value, so the change lands in a copy and the box, key and nonce stay
    // intact for the other rows.
    auto flip = [](QByteArray b, qsizetype at) {
        b[at] = char(b[at] ^ 0x01);
        return b;
    };
    // Each row spoils a single input and leaves the other four as they were sealed. The flipped
    // positions include first and last bytes, such as tag byte 15 and key byte 31, so a comparison
    // that stops one byte early would be caught.
    const struct {
        const char* field;
        QByteArray key, nonce, aad, ciphertext, tag;
    } cases[] = {
        {"ciphertext", key, nonce, aad, flip(box.ciphertext(), 3), box.tag()},
        {"tag", key, nonce, aad, box.ciphertext(), flip(box.tag(), 15)},
        {"aad", key, nonce, flip(aad, 0), box.ciphertext(), box.tag()},
        {"aad removed", key, nonce, {}, box.ciphertext(), box.tag()},
        {"key", flip(key, 31), nonce, aad, box.ciphertext(), box.tag()},
        {"nonce", key, flip(nonce, 0), aad, box.ciphertext(), box.tag()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_THROW(crypto.aes256GcmDecrypt(c.key, c.nonce, c.aad, c.ciphertext, c.tag), CryptoAuthenticationException);
        // Into the caller's buffer: refused alike, and nothing of the unauthenticated plaintext left.
        QByteArray out(c.ciphertext.size(), '\x5a');
        EXPECT_THROW(crypto.aes256GcmDecryptTo(c.key, c.nonce, c.aad, c.ciphertext, c.tag, out.data()),
                     CryptoAuthenticationException);
        // The buffer started out filled with 0x5a, so zeros prove that the failed call wiped it.
        // Had the call merely left the buffer alone, the old filling would still be there.
        EXPECT_EQ(out, QByteArray(c.ciphertext.size(), '\0'));
    }
    // The buffer forms are the one-shot forms' bytes.
    QByteArray sealed(box.ciphertext().size(), '\0');
    // The buffer form returns the tag and writes only the ciphertext. GCM does not pad, so the 16
    // bytes of plaintext need a buffer of exactly 16 bytes.
    EXPECT_EQ(crypto.aes256GcmEncryptTo(key, nonce, aad, "clinical payload", sealed.data()), box.tag());
    EXPECT_EQ(sealed, box.ciphertext());
    QByteArray opened(sealed.size(), '\0');
    crypto.aes256GcmDecryptTo(key, nonce, aad, sealed, box.tag(), opened.data());
    EXPECT_EQ(opened, QByteArray("clinical payload"));
}

TEST(ProtocolV2FramingTest, TheByteFormsOfBase64UrlAreTheTextForms)
{
    // Every tail length around the writer's six-byte step, every byte value.
    QByteArray all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    for (qsizetype n = 0; n <= 40; ++n) {
        // The window moves on by five bytes per length, so n = 7 takes the values 35 to 41 and n =
        // 8 the values 40 to 47. Different lengths thus meet different data.
        const QByteArray bytes = (all + all).mid(n * 5 % 256, n);
        const QString text = ProtocolV2Framing::base64UrlNoPadding(bytes);
        // Callers size their buffer from this length before writing, so it must agree with the
        // real text: 4 bytes are 32 bits and need 6 characters, with no padding added.
        ASSERT_EQ(ProtocolV2Framing::base64UrlLength(n), text.size());
        // The question mark is not in the base64url alphabet, so a position the writer skipped
        // shows up in the comparison.
        QByteArray written(text.size(), '?');
        ProtocolV2Framing::writeBase64UrlNoPadding(bytes, written.data());
        EXPECT_EQ(QString::fromLatin1(written), text) << n;
        // The old content must be replaced, not appended to; at n = 0 the array has to end up
        // empty.
        QByteArray decoded = "kept";
        ProtocolV2Framing::requireBase64UrlNoPadding(QByteArrayView(written), decoded);
        EXPECT_EQ(decoded, bytes) << n;
    }
    // The same refusals as the text reader.
    for (const char* bad : {"A", "AB=", "AB", "A+", "AAA\"", "AAB"}) {
        // A lone A carries six bits, too few for a byte. AB leaves four spare bits, 0001, and AAB
        // two, 01, where the canonical spelling has zeros. The other entries hold padding or
        // characters from outside the alphabet.
        QByteArray out;
        const QString text = QString::fromLatin1(bad);
        bool textRefused = false;
        try {
            (void)ProtocolV2Framing::requireBase64UrlNoPadding(QStringView(text));
        } catch (const FormatError&) {
            textRefused = true;
        }
        bool bytesRefused = false;
        try {
            ProtocolV2Framing::requireBase64UrlNoPadding(QByteArrayView(bad), out);
        } catch (const FormatError&) {
            bytesRefused = true;
        }
        // Only agreement is required: a spelling that both readers accepted would pass as well, so
        // this loop ties the byte reader to the text reader and leaves the rules themselves to the
        // latter.
        EXPECT_EQ(bytesRefused, textRefused) << bad;
    }
}

TEST_F(ProtocolV2CryptoTest, EmptyPlaintextAndBoxCopies)
{
    // With nothing to encrypt there is still a full tag, and decryption checks it before it
    // returns the empty result.
    const AeadBox box = crypto.aes256GcmEncrypt(key, nonce, {}, {});
    EXPECT_TRUE(box.ciphertext().isEmpty());
    EXPECT_EQ(box.tag().size(), 16);
    EXPECT_TRUE(crypto.aes256GcmDecrypt(key, nonce, {}, box.ciphertext(), box.tag()).isEmpty());

    QByteArray n(12, 'n');
    QByteArray c("abc");
    QByteArray t(16, 't');
    // The sources are altered after construction; a box that kept mere views of them would now
    // show an X at the start of each field.
    const AeadBox copy(n, c, t);
    n[0] = 'X';
    c[0] = 'X';
    t[0] = 'X';
    EXPECT_EQ(copy.nonce(), QByteArray(12, 'n'));
    EXPECT_EQ(copy.ciphertext(), QByteArray("abc"));
    EXPECT_EQ(copy.tag(), QByteArray(16, 't'));
    // The box checks its own parts, so one with an 11-byte nonce or a 17-byte tag cannot be built,
    // whoever supplies the bytes.
    EXPECT_THROW(AeadBox(QByteArray(11, 'n'), c, t), ArgumentError);
    EXPECT_THROW(AeadBox(n, c, QByteArray(17, 't')), ArgumentError);
}

TEST_F(ProtocolV2CryptoTest, RandomBytesLengths)
{
    EXPECT_TRUE(crypto.randomBytes(0).isEmpty());
    // 65,536 is the largest request allowed; one more is refused with a RangeError, not cut down
    // to the limit.
    EXPECT_EQ(crypto.randomBytes(65'536).size(), 65'536);
    EXPECT_THROW(crypto.randomBytes(65'537), RangeError);
    EXPECT_THROW(crypto.randomBytes(-1), RangeError);
    EXPECT_NE(crypto.randomBytes(32), crypto.randomBytes(32));
    // The source is the one field of the implementation.
    const PointyCastleProtocolV2Crypto fixed([](void* p, std::size_t n) { memset(p, 0xAB, n); });
    // The source passed to the constructor fills the whole request by itself, which makes the
    // output predictable for tests.
    EXPECT_EQ(fixed.randomBytes(3), QByteArray(3, '\xAB'));
}

TEST(CryptoKeyDerivationTest, PassphrasesAreTrimmedForPbkdf2ButNotForTheLegacyDigest)
{
    const QByteArray salt(16, 's');
    const SecureBuffer plain = CryptoKeyDerivation::pbkdf2Sha256(QStringLiteral("open sesame"), salt);
    // The variants differ from the plain passphrase only at the ends. U+FEFF is not a space to
    // QString::trimmed, so the trimming must cover more than that function does, or the same
    // passphrase would give another key.
    for (const QString& variant : {QStringLiteral("  open sesame  "), QStringLiteral("open sesame\n"),
                                   QStringLiteral("\u00a0open sesame\ufeff")}) {
        EXPECT_TRUE(CryptoKeyDerivation::pbkdf2Sha256(variant, salt).constantTimeEquals(plain.view()));
        EXPECT_FALSE(CryptoKeyDerivation::legacySha256(variant).constantTimeEquals(
            CryptoKeyDerivation::legacySha256(QStringLiteral("open sesame")).view()));
    }
    // The standard SHA-256 test value for abc: the legacy digest is the bare hash of the text,
    // with neither salt nor iterations.
    EXPECT_EQ(sectest::hexOf(CryptoKeyDerivation::legacySha256(QStringLiteral("abc"))),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Lengths on both sides of 16 are refused, the longer ones too. Only the message is compared,
    // not the argument name.
    for (qsizetype n : {0, 15, 17, 32}) {
        EXPECT_EQ(argumentFailure([&] { CryptoKeyDerivation::pbkdf2Sha256(QStringLiteral("p"), QByteArray(n, 's')); })
                      .second,
                  QStringLiteral("PBKDF2 parameters must match the frozen compatibility profile."));
    }
    EXPECT_EQ(CryptoKeyDerivation::randomSalt().size(), 16);
    EXPECT_EQ(CryptoKeyDerivation::randomSalt(40).size(), 40);
}

TEST(CryptoKeyDerivationTest, HeaderProfiles)
{
    // 16 bytes become 24 characters, the last two of them padding. The unpadded case further down
    // cuts this text to 22 characters, which loses the padding but no data.
    const QString salt16 = ByteCodecs::base64Encode(QByteArray(16, '\x05'));
    const JsonObject v2{{QStringLiteral("v"), 2},
                        {QStringLiteral("alg"), "AES-256-GCM"},
                        {QStringLiteral("kdf"), "PBKDF2-HMAC-SHA256"},
                        {QStringLiteral("iterations"), 120000},
                        {QStringLiteral("salt"), salt16}};
    EXPECT_EQ(CryptoKeyDerivation::requireV2Pbkdf2Salt(v2), QByteArray(16, '\x05'));
    const JsonObject v3{{QStringLiteral("v"), 3},
                        {QStringLiteral("alg"), "AES-256-GCM"},
                        {QStringLiteral("kdf"), "HKDF-SHA256"},
                        {QStringLiteral("salt"), salt16}};
    EXPECT_EQ(CryptoKeyDerivation::requireV3HkdfSalt(v3), QByteArray(16, '\x05'));

    const QString unsupported = QStringLiteral("Unsupported encrypted payload profile.");
    auto with = [](JsonObject o, const char* key, JsonValue value) {
        o.insert(QString::fromLatin1(key), std::move(value));
        return o;
    };
    auto without = [](JsonObject o, const char* key) {
        o.remove(QString::fromLatin1(key));
        return o;
    };
    // Each row changes one field of a valid header. Types are strict: 120000.0 and the text "2"
    // are refused although their values look right. A missing or non-text salt counts as a wrong
    // profile, while a salt that is text but decodes badly or to 12 bytes has its own message.
    const struct {
        const char* name;
        JsonObject header;
        const char* message;
    } v2Cases[] = {
        {"iterations 100000", with(v2, "iterations", 100000), "Unsupported encrypted payload profile."},
        {"iterations as real", with(v2, "iterations", 120000.0), "Unsupported encrypted payload profile."},
        {"v as text", with(v2, "v", "2"), "Unsupported encrypted payload profile."},
        {"v 3", with(v2, "v", 3), "Unsupported encrypted payload profile."},
        {"alg", with(v2, "alg", "AES-128-GCM"), "Unsupported encrypted payload profile."},
        {"kdf", with(v2, "kdf", "HKDF-SHA256"), "Unsupported encrypted payload profile."},
        {"no salt", without(v2, "salt"), "Unsupported encrypted payload profile."},
        {"salt not text", with(v2, "salt", 5), "Unsupported encrypted payload profile."},
        {"12-byte salt", with(v2, "salt", ByteCodecs::base64Encode(QByteArray(12, 'x'))),
         "Encrypted payload salt length is invalid."},
        {"unpadded salt", with(v2, "salt", salt16.left(22)), "Invalid base64 text."},
    };
    for (const auto& c : v2Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage<FormatError>([&] { CryptoKeyDerivation::requireV2Pbkdf2Salt(c.header); }),
                  QString::fromLatin1(c.message));
    }
    // The v3 profile never reads the iteration count.
    EXPECT_EQ(CryptoKeyDerivation::requireV3HkdfSalt(with(v3, "iterations", "anything")), QByteArray(16, '\x05'));
    EXPECT_EQ(thrownMessage<FormatError>([&] { CryptoKeyDerivation::requireV3HkdfSalt(v2); }), unsupported);
}

// Streams: the same bytes as the one-shot cipher whatever the piece sizes, and no
// plaintext leaves the decryptor before its tag has been checked.
class GcmStreamTest : public ::testing::Test {
protected:
    QByteArray key = QByteArray(32, '\x01');
    QByteArray nonce = QByteArray(12, '\x02');
    QByteArray aad = "record header";
    QByteArray plaintext = [] {
        // 100,003 is 6,250 blocks of 16 bytes plus 3, so the final block is partial. The values
        // repeat only after 256 bytes, so blocks that were swapped or lost would show.
        QByteArray p;
        for (int i = 0; i < 100'003; ++i)
            p.append(char(i * 7));
        return p;
    }();
    PointyCastleProtocolV2Crypto crypto;

    // The pieces are views into the given bytes, which must outlive the list. The last piece is
    // shorter when the size does not divide evenly: 65,536 splits the plaintext into 65,536 and
    // 34,467 bytes. A size above the total gives a single piece.
    static QList<QByteArrayView> pieces(QByteArrayView all, qsizetype size)
    {
        QList<QByteArrayView> out;
        for (qsizetype at = 0; at < all.size(); at += size)
            out.append(all.sliced(at, qMin(size, all.size() - at)));
        return out;
    }
};

TEST_F(GcmStreamTest, StreamedEncryptionMatchesOneShot)
{
    const AeadBox box = crypto.aes256GcmEncrypt(key, nonce, aad, plaintext);
    // Sizes on either side of the 16-byte block make pieces start and end inside blocks; 200,000
    // hands over everything at once.
    for (qsizetype size : {1, 15, 16, 17, 4096, 65'536, 200'000}) {
        SCOPED_TRACE(size);
        Aes256GcmStreamEncryptor enc(key, nonce, aad);
        QByteArray sealed;
        for (QByteArrayView piece : pieces(plaintext, size))
            sealed += enc.update(piece);
        EXPECT_EQ(sealed, box.ciphertext());
        EXPECT_EQ(enc.finish(), box.tag());
        EXPECT_THROW(enc.update("more"), StateError);
    }
}

TEST_F(GcmStreamTest, TrailingTagIsHeldBackWhateverThePieces)
{
    const AeadBox box = crypto.aes256GcmEncrypt(key, nonce, aad, plaintext);
    const QByteArray sealed = box.ciphertext() + box.tag();
    // The sealed stream is 100,019 bytes and nothing marks where the tag begins, so the last 16
    // bytes seen must always be kept apart. In steps of 17 the final piece has 8 bytes, which
    // splits the tag across two pieces; in steps of 1000 it has 19, three of ciphertext and then
    // the tag.
    for (qsizetype size : {1, 3, 15, 16, 17, 31, 1000, 65'536, 200'000}) {
        SCOPED_TRACE(size);
        // The limit is exactly the plaintext size, so the 16 tag bytes must not count towards it.
        Aes256GcmStreamDecryptor dec(key, nonce, aad, plaintext.size());
        for (QByteArrayView piece : pieces(sealed, size))
            dec.update(piece);
        EXPECT_EQ(dec.finish().view(), plaintext);
    }
    // A detached tag: the pieces are ciphertext only.
    Aes256GcmStreamDecryptor detached(key, nonce, aad, plaintext.size(), Aes256GcmStreamDecryptor::Tag::Detached);
    for (QByteArrayView piece : pieces(box.ciphertext(), 777))
        detached.update(piece);
    EXPECT_EQ(detached.finish(box.tag()).view(), plaintext);
}

TEST_F(GcmStreamTest, RefusesTamperedShortAndOversizedStreams)
{
    const AeadBox box = crypto.aes256GcmEncrypt(key, nonce, aad, plaintext);
    QByteArray sealed = box.ciphertext() + box.tag();
    // The positions are the first, middle and last ciphertext bytes, then the first and last tag
    // bytes; size - 17 and size - 16 lie on either side of the boundary.
    for (qsizetype at : {qsizetype(0), sealed.size() / 2, sealed.size() - 17, sealed.size() - 16, sealed.size() - 1}) {
        SCOPED_TRACE(at);
        QByteArray bad = sealed;
        bad[at] = char(bad[at] ^ 0x80);
        Aes256GcmStreamDecryptor dec(key, nonce, aad, plaintext.size());
        // Tampering cannot be known before the tag is compared, so update accepts the bytes and
        // finish is the call that refuses.
        dec.update(bad);
        EXPECT_THROW(dec.finish(), CryptoAuthenticationException);
        EXPECT_THROW(dec.finish(), StateError);  // spent
    }
    {
        Aes256GcmStreamDecryptor dec(key, nonce, aad, 100);
        // Fewer bytes than a tag: this too is reported as failed authentication, not as a format
        // error.
        dec.update(QByteArray(15, 'x'));
        EXPECT_THROW(dec.finish(), CryptoAuthenticationException);
    }
    {
        Aes256GcmStreamDecryptor dec(key, nonce, aad, plaintext.size() - 1);
        try {
            // With 100,003 bytes of ciphertext against a limit of 100,002, the refusal comes from
            // update, without waiting for finish. The decryptor is unusable from then on.
            dec.update(sealed);
            ADD_FAILURE() << "no limit error";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("aes_gcm_stream_limit_exceeded"));
        }
        EXPECT_THROW(dec.update("x"), StateError);
    }
    // The empty plaintext is a stream of just its tag.
    const AeadBox empty = crypto.aes256GcmEncrypt(key, nonce, aad, {});
    Aes256GcmStreamDecryptor dec(key, nonce, aad, 0);
    dec.update(empty.tag());
    EXPECT_TRUE(dec.finish().isEmpty());
}

}  // namespace
