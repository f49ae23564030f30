/*
 * Tests BackupRecordCipher, whose single transform() method both seals and opens a backup record
 * with AES-256-GCM, the direction chosen by a boolean. The fixture's key, nonce and associated
 * data feed all the tests: first the byte format and the size limits, then altered input. The last
 * two tests give the constructor a channel callback, which may answer a transform itself or report
 * that it has no handler. Refusals are caught by thrownMessage and compared as error strings.
 */
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/crypto_primitives.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

class BackupRecordCipherTest : public ::testing::Test {
protected:
    const QByteArray key = QByteArray(32, '\x42');
    const QByteArray nonce = QByteArray(12, '\x24');
    const QByteArray aad = "backup-v2 record 7";
};

TEST_F(BackupRecordCipherTest, RecordFormatIsCiphertextThenTag)
{
    BackupRecordCipher cipher;
    const QByteArray plaintext = "a record of the clinic archive";
    const SecureBuffer sealed = cipher.transform(aad, plaintext, true, key, nonce);
    // GCM is deterministic for a fixed key and nonce, so the plain primitive must give the same
    // bytes: here 30 of ciphertext followed by 16 of tag.
    const CryptoPrimitives::GcmOutput reference = CryptoPrimitives::aes256GcmEncrypt(key, nonce, aad, plaintext);
    EXPECT_EQ(sealed.view(), reference.ciphertext + reference.tag);
    EXPECT_EQ(cipher.transform(aad, sealed.view(), false, key, nonce).view(), plaintext);
    // Built without a channel, the cipher reports the native side as missing and does the work
    // itself.
    EXPECT_TRUE(cipher.nativeMissing());
}

TEST_F(BackupRecordCipherTest, SizeLimits)
{
    BackupRecordCipher cipher;
    const QByteArray largest(BackupRecordCipher::kMaximumPlaintextBytes, 'p');
    const SecureBuffer sealed = cipher.transform(aad, largest, true, key, nonce);
    // The largest plaintext, 262,145 bytes, plus the 16-byte tag; this is also the longest input
    // that decryption takes.
    EXPECT_EQ(sealed.size(), 262'161u);
    EXPECT_EQ(cipher.transform(aad, sealed.view(), false, key, nonce).view(), largest);

    const SecureBuffer emptySealed = cipher.transform(aad, {}, true, key, nonce);
    // An empty plaintext is valid and seals to the tag alone, which makes 16 bytes the shortest
    // input for decryption.
    ASSERT_EQ(emptySealed.size(), 16u);
    EXPECT_TRUE(cipher.transform(aad, emptySealed.view(), false, key, nonce).isEmpty());

    const QString arguments = QStringLiteral("backup_record_crypto_arguments");
    // Each case breaks one limit by a single byte and keeps the rest valid, so the refusal can
    // only come from that limit. For example, 262,162 is 262,145 + 16 + 1.
    const struct {
        const char* name;
        QByteArray aad, data;
        bool encrypt;
        QByteArray key, nonce;
    } cases[] = {
        {"encrypt 262,146 bytes", aad, QByteArray(262'146, 'p'), true, key, nonce},
        {"decrypt 15 bytes", aad, QByteArray(15, 'c'), false, key, nonce},
        {"decrypt 262,162 bytes", aad, QByteArray(262'162, 'c'), false, key, nonce},
        {"31-byte key", aad, "x", true, QByteArray(31, 'k'), nonce},
        {"13-byte nonce", aad, "x", true, key, QByteArray(13, 'n')},
        {"4,097 bytes of aad", QByteArray(4'097, 'a'), "x", true, key, nonce},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage<HalvyraError>([&] { cipher.transform(c.aad, c.data, c.encrypt, c.key, c.nonce); }), arguments);
    }
    // Associated data is authenticated but not stored, so 4,096 bytes of it, the most that is
    // taken, still give 1 + 16 bytes.
    EXPECT_EQ(cipher.transform(QByteArray(4'096, 'a'), "x", true, key, nonce).size(), 17u);
}

TEST_F(BackupRecordCipherTest, TamperingFailsAndLeavesTheInstanceUsable)
{
    BackupRecordCipher cipher;
    const QByteArray plaintext = "record";
    const QByteArray sealed = cipher.transform(aad, plaintext, true, key, nonce).toByteArray();
    // The array is taken by value, so writing to it detaches a copy and the original stays intact
    // for the later cases. XOR with 0x01 changes exactly one bit, so the copy always differs.
    auto flip = [](QByteArray b, qsizetype at) {
        b[at] = char(b[at] ^ 0x01);
        return b;
    };
    const struct {
        const char* field;
        QByteArray aad, data, key, nonce;
    } cases[] = {
        {"ciphertext", aad, flip(sealed, 0), key, nonce},
        {"tag", aad, flip(sealed, sealed.size() - 1), key, nonce},
        {"aad", flip(aad, 3), sealed, key, nonce},
        {"nonce", aad, sealed, key, flip(nonce, 11)},
        {"key", aad, sealed, flip(key, 0), nonce},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(thrownMessage<HalvyraError>([&] { cipher.transform(c.aad, c.data, false, c.key, c.nonce); }),
                  QStringLiteral("backup_record_crypto_failed"));
        // The same instance has to open the untouched record right after each failure; a busy mark
        // left set by the throw would show up here.
        EXPECT_EQ(cipher.transform(aad, sealed, false, key, nonce).view(), plaintext);
    }
    // Every byte of the record (ciphertext, then tag), of the nonce and of the associated data.
    const struct {
        const char* field;
        QByteArray bytes;
        int which;
    } fields[] = {{"record", sealed, 0}, {"nonce", nonce, 1}, {"aad", aad, 2}};
    for (const auto& f : fields) {
        // The sweep covers 22 record bytes (6 + 16), 12 nonce bytes and 18 bytes of associated
        // data, 52 failed decryptions on one instance.
        for (qsizetype i = 0; i < f.bytes.size(); ++i) {
            const QByteArray bad = flip(f.bytes, i);
            const QString result = thrownMessage<HalvyraError>([&] {
                // The which value selects the one argument that gets the altered copy; the others
                // keep the values used for sealing.
                cipher.transform(f.which == 2 ? bad : aad, f.which == 0 ? bad : sealed, false, key,
                                 f.which == 1 ? bad : nonce);
            });
            EXPECT_EQ(result, QStringLiteral("backup_record_crypto_failed")) << f.field << " byte " << i;
        }
    }
}

TEST_F(BackupRecordCipherTest, ChannelIsTriedOnceThenTheFallbackServes)
{
    int calls = 0;
    BackupRecordCipher cipher([&](const QString& method, const BackupRecordCipher::ChannelArguments& args) {
        ++calls;
        EXPECT_EQ(method, QStringLiteral("transform"));
        EXPECT_EQ(args.key.size(), 32);
        EXPECT_EQ(args.nonce.size(), 12);
        return BackupRecordCipher::ChannelReply{BackupRecordCipher::ChannelOutcome::MissingHandler, std::nullopt};
    });
    // The constructor does not probe the channel; the cipher learns that the handler is missing
    // from its first transform.
    EXPECT_FALSE(cipher.nativeMissing());
    const SecureBuffer first = cipher.transform(aad, "one", true, key, nonce);
    EXPECT_TRUE(cipher.nativeMissing());
    const SecureBuffer second = cipher.transform(aad, "two", true, key, nonce);
    EXPECT_EQ(cipher.transform(aad, second.view(), false, key, nonce).view(), "two");
    // Three transforms reach the callback once. The MissingHandler reply is remembered for both
    // directions, so the decryption goes straight to the fallback too.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(first.size(), 3u + 16u);
}

TEST_F(BackupRecordCipherTest, NativeAnswersAreCheckedAndOverlapIsRefused)
{
    using Reply = BackupRecordCipher::ChannelReply;
    using Outcome = BackupRecordCipher::ChannelOutcome;
    const struct {
        const char* name;
        Reply reply;
        const char* result;  // null: the answer is returned
    } cases[] = {
        {"answer of the right length", Reply{Outcome::Answered, QByteArray(19, 'c')}, nullptr},
        {"answer too short", Reply{Outcome::Answered, QByteArray(18, 'c')}, "backup_record_crypto_failed"},
        {"no answer", Reply{Outcome::Answered, std::nullopt}, "backup_record_crypto_failed"},
        {"channel error", Reply{Outcome::Failed, std::nullopt}, "backup_record_crypto_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupRecordCipher cipher([&](const QString&, const BackupRecordCipher::ChannelArguments&) { return c.reply; });
        const QString result = thrownMessage<HalvyraError>([&] {
            const SecureBuffer out = cipher.transform(aad, "abc", true, key, nonce);
            // The plaintext has 3 bytes, so an answer must have 3 + 16 = 19. The filler bytes come
            // back unchanged, which shows that a sealing answer is judged by its length.
            EXPECT_EQ(out.view(), QByteArray(19, 'c'));
        });
        // thrownMessage yields "<accepted>" when nothing was thrown, so a null result in the table
        // maps to that text.
        EXPECT_EQ(result, c.result ? QString::fromLatin1(c.result) : QStringLiteral("<accepted>"));
        // A channel error is not a missing handler: the fallback is not taken.
        EXPECT_FALSE(cipher.nativeMissing());
    }

    // A second transform while one runs is refused and changes nothing.
    BackupRecordCipher* self = nullptr;
    QString inner;
    // The callback runs while the outer transform is still in progress, so its own transform()
    // call meets the busy state. That error is caught inside the callback, which lets the outer
    // call go on to the fallback.
    BackupRecordCipher reentrant([&](const QString&, const BackupRecordCipher::ChannelArguments&) {
        inner = thrownMessage<HalvyraError>([&] { self->transform(aad, "x", true, key, nonce); });
        return Reply{Outcome::MissingHandler, std::nullopt};
    });
    // The callback needs the address of the object it is passed to, so the pointer is filled in
    // after construction. It must be set before the first transform, or the callback would
    // dereference null.
    self = &reentrant;
    EXPECT_EQ(reentrant.transform(aad, "abc", true, key, nonce).size(), 19u);
    EXPECT_EQ(inner, QStringLiteral("backup_record_crypto_busy"));
    // The missing handler is already known, so the callback is not entered again; success here
    // shows that the busy state ended with the previous call.
    EXPECT_EQ(reentrant.transform(aad, "abc", true, key, nonce).size(), 19u);
}

}  // namespace
