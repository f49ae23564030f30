/*
 * Tests the sealed media format and its key handling through ClinicalMediaStore: sealing and
 * opening in memory, writing and reading files, streamed backup reads, write callbacks and keyed
 * digests. Small files are opened whole and larger ones in chunks, and the two routes report
 * damage with different errors, so many expectations depend on the stored length. Each fixture
 * test works in a temporary directory with a bound fake environment that holds the key. Damage is
 * made by rewriting the stored bytes directly, bypassing the store, and then reading them back
 * through it.
 */
#include "media_test_environment.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/crypto_primitives.h"
#include "support/thrown_message.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace {
const QString kPath = QStringLiteral("CLINIC1/P12/2026-12-15/images/photo.jpg");


// What reading a file reports: its plaintext's hash, or the failure's type and text.
std::string readOutcome(const QString& file, const QString& relativePath, std::optional<qint64> max = std::nullopt)
{
    // Folding value, absence and failure into one string lets a single comparison cover them all.
    // An empty file yields the hash of no bytes, which stays distinct from "absent".
    try {
        const std::optional<SecureBuffer> plain = ClinicalMediaStore::readFile(file, relativePath, max);
        return plain ? hex(plain->view()).toStdString() : "absent";
    } catch (const HalvyraError& e) {
        return std::string(e.typeName()) + ":" + e.what();
    }
}

class ClinicalMediaStoreTest : public ::testing::Test {
protected:
    MediaStoreBinding binding;
    QTemporaryDir dir;
    QString file(const QString& rel) const { return dir.filePath(rel); }
};

TEST_F(ClinicalMediaStoreTest, SealedFilesRoundTripAtTheChunkBoundariesAndRefuseEveryAlteration)
{
    // The sizes cover empty, minimal, one byte below a 65536-byte chunk, exactly one chunk, and
    // many chunks.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(65535), qsizetype(65536), qsizetype(15 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        const QByteArray plain = SecureRandom::bytes(size);
        const QString target = file(kPath);
        ClinicalMediaStore::writeFile(target, kPath, plain);
        const QByteArray stored = readAll(target);
        // The 36 extra bytes are the 8-byte magic, a 12-byte nonce at offsets 8 to 19, and a
        // 16-byte tag at the end. The ciphertext starts at offset 20 and is as long as the
        // plaintext, so an empty file is stored as 36 bytes.
        ASSERT_EQ(stored.size(), size + 36);
        EXPECT_TRUE(stored.startsWith("HVMEDIA1"));
        // Shorter samples prove nothing: an empty needle is found at once, and a single byte may
        // well occur in the ciphertext by chance.
        if (size >= 64) {
            EXPECT_EQ(stored.indexOf(plain.left(qMin<qsizetype>(size, 64))), -1);
        }
        EXPECT_EQ(readOutcome(target, kPath), hex(plain).toStdString());
        EXPECT_EQ(ClinicalMediaStore::open(kPath, stored).view(), QByteArrayView(plain));

        // Path swap: the same bytes under another relative path do not authenticate.
        const QString other = QStringLiteral("CLINIC1/P13/2026-12-15/images/photo.jpg");
        // Opening in memory gives the authentication error for every size. Only reading from a
        // file turns it into the stream error.
        EXPECT_EQ(thrownMessage<CryptoAuthenticationException>([&] { ClinicalMediaStore::open(other, stored); }),
                  "CryptoAuthenticationException");
        writeRaw(file(other), stored);
        // The route depends on the stored length, not on the plaintext's: 1 byte is stored as 37
        // and opened whole, while 65535 bytes are stored as 65571 and streamed.
        const std::string refused = size + 36 >= 65536 ? "FormatError:clinical_media_stream_failed"
                                                  : "CryptoAuthenticationException:CryptoAuthenticationException";
        EXPECT_EQ(readOutcome(file(other), other), refused);

        // One flipped bit in the nonce, the ciphertext's middle or the tag; one byte cut off.
        QList<qsizetype> positions{10, stored.size() - 1};
        // With no ciphertext, offset 20 would already be the first byte of the tag, so the empty
        // case has no middle to damage. For 65536 bytes the offset is 20 + 32768 = 32788.
        if (size > 0)
            positions.append(20 + size / 2);
        for (const qsizetype at : positions) {
            // Starts from the intact bytes each time, so exactly one bit differs from a valid
            // file.
            QByteArray tampered = stored;
            tampered[at] = char(tampered[at] ^ 0x01);
            writeRaw(target, tampered);
            EXPECT_EQ(readOutcome(target, kPath), refused) << "byte " << at;
        }
        writeRaw(target, stored.chopped(1));
        EXPECT_EQ(readOutcome(target, kPath), refused);
        // The extra byte lengthens the stored file to size + 37, which is why the condition below
        // uses 37 where the earlier one used 36.
        writeRaw(target, stored + QByteArray(1, 'x'));
        EXPECT_EQ(readOutcome(target, kPath), size + 37 >= 65536 ? refused
                                                                 : "CryptoAuthenticationException:CryptoAuthenticationException");
    }
}

TEST_F(ClinicalMediaStoreTest, TwoSealsOfOneFileDifferAndBothOpen)
{
    const QByteArray a = ClinicalMediaStore::seal(kPath, "same bytes");
    const QByteArray b = ClinicalMediaStore::seal(kPath, "same bytes");
    // Sealing is not deterministic, so sealed bytes can't be compared to decide whether two files
    // hold the same content.
    EXPECT_NE(a, b);
    EXPECT_EQ(ClinicalMediaStore::open(kPath, a).view(), "same bytes");
    EXPECT_EQ(ClinicalMediaStore::open(kPath, b).view(), "same bytes");
}

TEST_F(ClinicalMediaStoreTest, FilesWithoutTheSealedHeaderAreRefusedOutsideTheProfileFolders)
{
    writeRaw(file(kPath), "plain JPEG bytes of an older build");
    EXPECT_EQ(readOutcome(file(kPath), kPath), "FormatError:clinical_media_not_sealed");
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalMediaStore::open(kPath, "plain"); }), "clinical_media_not_sealed");
    // At 70000 bytes the file is past the 65536-byte limit for whole reads, and the missing header
    // then surfaces under the general stream error instead of its own message.
    writeRaw(file(kPath), QByteArray(70000, 'p'));  // the streamed path refuses it too
    EXPECT_EQ(readOutcome(file(kPath), kPath), "FormatError:clinical_media_stream_failed");

    const QString profile = QStringLiteral("doctor_profile/photo.png");
    writeRaw(file(profile), "profile photo");
    EXPECT_EQ(readOutcome(file(profile), profile), hex("profile photo").toStdString());
    // Writing follows the same path rule as reading: under a profile folder the bytes reach the
    // disk unchanged, without magic, nonce or tag.
    ClinicalMediaStore::writeFile(file(profile), profile, "written plain");
    EXPECT_EQ(readAll(file(profile)), "written plain");

    // Magic-prefixed input is always treated as sealed.
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalMediaStore::open(kPath, QByteArray("HVMEDIA1") + QByteArray(12, 'n')); }),
              "Clinical media file is truncated.");
    // The 20 bytes above are a bare header and count as truncated. Here 8 + 22 = 30 bytes leave 10
    // after the header, fewer than a 16-byte tag, and this is reported as an authentication
    // failure instead.
    EXPECT_EQ(thrownMessage<CryptoAuthenticationException>(
                  [&] { ClinicalMediaStore::open(kPath, QByteArray("HVMEDIA1") + QByteArray(22, 'n')); }),
              "CryptoAuthenticationException");
}

TEST(ClinicalMediaStoreRules, ShouldSealLeavesOnlyTheThreeProfileFoldersPlain)
{
    // The decision rests on the first path segment, matched exactly and with case. A backslash
    // separates segments too, and the bare folder name counts as inside. A leading slash, a parent
    // folder or other capitals make the path sealed, so a near miss ends up encrypted, not plain.
    const std::vector<std::pair<const char*, bool>> cases{
        {"doctor_profile/a.png", false},   {"doctor_profile\\a.png", false}, {"recall_profile/x/y.jpg", false},
        {"refer_profile/a.png", false},    {"refer_profile", false},         {"/doctor_profile/a.png", true},
        {"patients/doctor_profile/a.png", true}, {"Doctor_Profile/a.png", true}, {"CLINIC1/P1/d/images/a.jpg", true},
    };
    for (const auto& [path, sealed] : cases)
        EXPECT_EQ(ClinicalMediaStore::shouldSeal(QString::fromUtf8(path)), sealed) << path;
}

TEST_F(ClinicalMediaStoreTest, ReadLimitsApplyBeforeAndAfterReading)
{
    // A missing file is an empty result, not an error, so callers have to tell it apart from an
    // empty file.
    EXPECT_EQ(readOutcome(file("missing.jpg"), kPath), "absent");
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalMediaStore::readFile(file(kPath), kPath, -1); }), "must not be negative");
    const QString profile = QStringLiteral("doctor_profile/empty.png");
    writeRaw(file(profile), QByteArray());
    // A limit of 0 is valid and admits an empty file; only negative limits are rejected.
    EXPECT_EQ(readOutcome(file(profile), profile, 0), hex("").toStdString());
    ClinicalMediaStore::writeFile(file(kPath), kPath, "x");  // 37 bytes sealed
    EXPECT_EQ(readOutcome(file(kPath), kPath, 0), "FormatError:clinical_media_read_size_limit");
    // The limit counts plaintext: the 37 stored bytes pass a limit of 1, because only one of them
    // is content.
    EXPECT_EQ(readOutcome(file(kPath), kPath, 1), hex("x").toStdString());
    ClinicalMediaStore::writeFile(file(kPath), kPath, QByteArray(100000, 'a'));
    // One byte over the limit in a file large enough to be streamed still gives the size error,
    // not the general stream error.
    EXPECT_EQ(readOutcome(file(kPath), kPath, 99999), "FormatError:clinical_media_read_size_limit");
    EXPECT_EQ(readOutcome(file(kPath), kPath, 100000), hex(QByteArray(100000, 'a')).toStdString());
}

TEST_F(ClinicalMediaStoreTest, ATamperedStreamFailsAfterItsGoodChunksAndReadFileReleasesNothing)
{
    // Five full chunks and a remainder, 328914 bytes in all, so several chunks are handed out
    // before the tag at the end can be checked.
    const QByteArray plain = SecureRandom::bytes(5 * 65536 + 1234);
    ClinicalMediaStore::writeFile(file(kPath), kPath, plain);
    QByteArray stored = readAll(file(kPath));
    stored[stored.size() - 1] = char(stored[stored.size() - 1] ^ 0x80);  // the tag's last byte
    writeRaw(file(kPath), stored);

    // Chunks from this stream are provisional: they are handed out before the whole file has been
    // authenticated. A caller must discard everything it received if a later next() throws.
    auto stream = ClinicalMediaStore::readProvisionalBackupStream(file(kPath), kPath, plain.size());
    QByteArray received;
    int chunks = 0;
    const QString failure = thrownMessage<FormatError>([&] {
        while (auto chunk = stream->next()) {
            EXPECT_LE(chunk->size(), 65536u);
            received.append(chunk->view());
            ++chunks;
        }
    });
    EXPECT_EQ(failure, "clinical_media_stream_failed");
    EXPECT_GE(chunks, 5);
    EXPECT_TRUE(plain.startsWith(received));  // provisional chunks, never past the held-back tag
    // Allows the full plaintext but not one byte more; a tag byte passed on as content would break
    // this.
    EXPECT_LT(received.size(), plain.size() + 1);
    // The error is raised once. After it the stream reports its end, so a caller that swallowed
    // the exception would take the data for complete.
    EXPECT_FALSE(stream->next().has_value());  // finished after the failure

    std::optional<SecureBuffer> released;
    // The assignment happens only if readFile returns, so an empty optional shows that no
    // unauthenticated plaintext got out, in contrast to the stream above.
    EXPECT_EQ(thrownMessage<FormatError>([&] { released = ClinicalMediaStore::readFile(file(kPath), kPath); }),
              "clinical_media_stream_failed");
    EXPECT_FALSE(released.has_value());
}

// Reads into the caller's room (the backup's record-sized reads, and rooms smaller than a chunk
// or than a plain file's first bytes) give the same plaintext as chunk by chunk, and the byte
// observer sees exactly the stored file; a damaged tag still fails the read at its end.
TEST_F(ClinicalMediaStoreTest, ReadsIntoTheCallersRoomGiveThePlaintextAndTheFileBytes)
{
    const QString profile = QStringLiteral("doctor_profile/plain.bin");
    const QByteArray plain = SecureRandom::bytes(3 * 65536 + 777);
    ClinicalMediaStore::writeFile(file(kPath), kPath, plain);
    writeRaw(file(profile), plain);
    // The same content is read once sealed and once plain, since the two kinds must behave alike
    // for the caller.
    for (const QString& rel : {kPath, profile}) {
        // Rooms of 1 and 7 bytes split every chunk and are smaller than the magic itself. 65541 is
        // just over one chunk, and 262144 holds the whole 197385-byte content.
        for (const qsizetype room : {qsizetype(1), qsizetype(7), qsizetype(65536 + 5), qsizetype(262'144)}) {
            SCOPED_TRACE(rel.toStdString() + " room " + std::to_string(room));
            auto stream = ClinicalMediaStore::readProvisionalBackupStream(file(rel), rel, plain.size());
            QByteArray seen;
            // Attached before the first read; otherwise the header bytes would be missing from
            // what the observer collects.
            stream->observeFileBytes([&](QByteArrayView bytes) { seen.append(bytes); });
            QByteArray received;
            int reads = 0;
            while (std::optional<QByteArray> bytes = stream->nextBytes(room, [&] { ++reads; })) {
                EXPECT_LE(bytes->size(), room);
                received.append(*bytes);
            }
            EXPECT_EQ(received, plain);
            // For the sealed file the observer must see the magic, nonce and tag as well, none of
            // which appear in the returned plaintext.
            EXPECT_EQ(seen, readAll(file(rel)));
            // The callback has to fire at least once per full piece, where a piece is the room or
            // one chunk, whichever is smaller. For a room of 7 that is 197385 / 7 = 28197 calls;
            // for 262144 it is 197385 / 65536 = 3, although a single read could return everything.
            EXPECT_GE(reads, int(plain.size() / std::min<qsizetype>(room, 65536)));
            // Asking again after the end is harmless and gives the end once more.
            EXPECT_FALSE(stream->nextBytes(room).has_value());
        }
    }
    QByteArray stored = readAll(file(kPath));
    stored[stored.size() - 1] = char(stored[stored.size() - 1] ^ 0x01);
    writeRaw(file(kPath), stored);
    auto stream = ClinicalMediaStore::readProvisionalBackupStream(file(kPath), kPath, plain.size());
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  while (stream->nextBytes(262'144)) {
                  }
              }),
              "clinical_media_stream_failed");
}

TEST_F(ClinicalMediaStoreTest, StreamsOfPlainAndShortFiles)
{
    const QString profile = QStringLiteral("doctor_profile/ten.bin");
    writeRaw(file(profile), "0123456789");
    auto stream = ClinicalMediaStore::readProvisionalBackupStream(file(profile), profile, 100);
    auto first = stream->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), "0123456789");
    EXPECT_FALSE(stream->next());

    writeRaw(file(profile), QByteArray());
    // An empty plain file under a cap of 0 ends at once with no chunk and no error.
    EXPECT_FALSE(ClinicalMediaStore::readProvisionalBackupStream(file(profile), profile, 0)->next());

    // Exactly the cap plus one byte of a plain file fails after the chunks within the cap.
    writeRaw(file(profile), QByteArray(65536 + 1, 'z'));
    stream = ClinicalMediaStore::readProvisionalBackupStream(file(profile), profile, 65536);
    qsizetype within = 0;
    // The file's 65537 bytes are within cap + 36 = 65572, so the length alone does not rule it
    // out. A plain file has no sealing overhead, however, and its extra byte is noticed only while
    // reading.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  while (auto chunk = stream->next())
                      within += qsizetype(chunk->size());
              }),
              "clinical_media_stream_failed");
    EXPECT_GT(within, 0);
    EXPECT_LE(within, 65536);
    // Longer than the cap plus 36 bytes fails before any chunk.
    stream = ClinicalMediaStore::readProvisionalBackupStream(file(profile), profile, 65536 - 37);
    // The cap is 65499 here, and 65499 + 36 = 65535 is less than the file's 65537 bytes, so the
    // very first call fails.
    EXPECT_EQ(thrownMessage<FormatError>([&] { stream->next(); }), "clinical_media_stream_failed");

    writeRaw(file(kPath), QByteArray("HVMEDIA1") + QByteArray(27, 'n'));  // 35 bytes
    stream = ClinicalMediaStore::readProvisionalBackupStream(file(kPath), kPath, 100);
    // One byte short of the 36 that even an empty sealed file takes up.
    EXPECT_EQ(thrownMessage<FormatError>([&] { stream->next(); }), "clinical_media_stream_failed");
    // A negative cap is rejected when the stream is created, before anything is read from it.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalMediaStore::readProvisionalBackupStream(file(kPath), kPath, -1); }),
              "must not be negative");
}

TEST_F(ClinicalMediaStoreTest, WriteCallbacksSeeTheDigestOfWhatWasWrittenAndWhatReadsBack)
{
    // One sealed and one plain path, because the digests must be those of the content in both
    // cases.
    for (const QString& rel : {kPath, QStringLiteral("recall_profile/a.png")}) {
        QString before, after;
        ClinicalMediaStore::writeFile(file(rel), rel, "callback bytes",
                                      {[&](const QString& d) { before = d; }, [&](const QString& d) { after = d; }});
        EXPECT_EQ(before, hex("callback bytes"));
        // The second digest comes from reading the file back, so equality confirms that the stored
        // form still yields the bytes that were passed in.
        EXPECT_EQ(after, before);
    }
    // A failing afterWrite aborts the write with its failure.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  // The callback throws when the new content is already in place, so the store has
                  // to restore the previous file and not merely skip a write.
                  ClinicalMediaStore::writeFile(file(kPath), kPath, "b", {{}, [](const QString&) { throw StateError("owner_gone"); }});
              }),
              "owner_gone");
    // The failed write put the earlier file back; one that created the file removes it.
    EXPECT_EQ(readOutcome(file(kPath), kPath), hex("callback bytes").toStdString());
    const QString fresh = file(QStringLiteral("CLINIC1/P12/2026-12-15/images/new.jpg"));
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  ClinicalMediaStore::writeFile(fresh, kPath, "b", {{}, [](const QString&) { throw StateError("owner_gone"); }});
              }),
              "owner_gone");
    EXPECT_FALSE(QFileInfo::exists(fresh));
    // No sibling is left beside the file.
    EXPECT_EQ(QDir(QFileInfo(file(kPath)).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(ClinicalMediaStoreTest, KeyIsCreatedOnceStoredAsBase64AndNeverReplaced)
{
    // Eight threads ask for a key that does not exist yet. Each one writes only to its own slot of
    // the presized vector, so the results need no lock.
    std::vector<std::thread> threads;
    std::vector<QByteArray> sealed(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { sealed[i] = ClinicalMediaStore::seal(kPath, "k"); });
    for (auto& t : threads)
        t.join();
    // A single store shows that the racing threads agreed on one key. Had a second key replaced
    // the first, files sealed under the first could no longer be opened.
    EXPECT_EQ(binding.env->stores, 1);
    const auto key = ByteCodecs::base64Decode(*binding.env->keyText);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32);
    for (const QByteArray& s : sealed)
        EXPECT_EQ(ClinicalMediaStore::open(kPath, s).view(), "k");

    // "AAAA" is valid base64 but decodes to only 3 bytes instead of 32. The last case starts with
    // no key and an environment that drops writes, so the new key has to be found missing before
    // any media is sealed with it.
    const struct {
        std::optional<QString> stored;
        bool dropWrites;
        const char* expected;
    } cases[] = {
        {QStringLiteral("AAAA"), false, "The clinical media key is the wrong length."},
        {QStringLiteral("not base64!"), false, "clinical_media_key_invalid"},
        {std::nullopt, true, "The clinical media key could not be stored; refusing to write media that could never be opened again."},
    };
    for (const auto& c : cases) {
        // Each case gets its own binding, so neither the key nor the store count carries over from
        // the threads above.
        MediaStoreBinding fresh;
        fresh.env->keyText = c.stored;
        fresh.env->dropWrites = c.dropWrites;
        EXPECT_EQ(thrownWhat<HalvyraError>([] { ClinicalMediaStore::prepareForRead(); }), c.expected);
        if (c.stored) {
            EXPECT_EQ(fresh.env->stores, 0);  // a present key is never replaced
        }
    }
}

TEST_F(ClinicalMediaStoreTest, KeyedIndexDigestsTrimThePurposeAndRefuseBadInput)
{
    const QString a = ClinicalMediaStore::keyedIndexDigest(QStringLiteral("  watched-folder/patient-scope "), "v");
    EXPECT_EQ(a, ClinicalMediaStore::keyedIndexDigest(QStringLiteral("watched-folder/patient-scope"), "v"));
    EXPECT_TRUE(a.startsWith("v1:"));
    // Three characters for "v1:" and 64 for the digest.
    EXPECT_EQ(a.size(), 67);
    EXPECT_NE(a, ClinicalMediaStore::keyedIndexDigest(QStringLiteral("watched-folder/patient-scope"), "w"));
    // Refused in turn are a capital letter, 65 characters, a leading hyphen and a missing purpose.
    // Surrounding blanks were accepted above because they are trimmed before these checks.
    for (const QString& bad : {QStringLiteral("Watched"), QString(65, u'a'), QStringLiteral("-lead"), QString()})
        EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalMediaStore::keyedIndexDigest(bad, "v"); }),
                  "clinical_index_digest_input_invalid");
    // A valid purpose does not help when the value is missing; both inputs are required and share
    // one error.
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalMediaStore::keyedIndexDigest("ok", QString()); }),
              "clinical_index_digest_input_invalid");
}
} // namespace
