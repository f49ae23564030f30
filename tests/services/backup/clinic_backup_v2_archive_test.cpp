/*
 * Checks the sealed clinic archive from both ends: what the writer emits, what the reader accepts
 * and which failure answers each kind of damage. The fixture seals one archive and keeps its
 * payload key; its tests split that archive into frames, alter or rebuild them and read the result
 * back. A frame is a four-byte big-endian length and a body: the first carries the key package,
 * the later ones hold encrypted records bound to their ordinal. Failures are compared as strings
 * through failureOf, so a changed code or order of checks shows up as a failed row. The remaining
 * tests cover the record envelope, key package, paths and fingerprints without the shared archive.
 */
#include <QScopeGuard>
#include "backup_archive_fixture.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_v2_records.h"
#include "services/backup/clinic_composite_backup_authentication_exception.h"
#include "services/backup/clinic_composite_backup_container_codec.h"
#include "services/backup/clinic_composite_backup_key_package.h"
#include "services/backup/protocol_v2_clinic_composite_backup_payload_codec.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstring>
#include <utility>
#include <gtest/gtest.h>

#include <cstring>

using namespace backup_test;

namespace {
// 64 lower-case hex digits, so 32 bytes once decoded. The case matters: the tests below expect the
// same text in upper case to be refused by the key package and by the record codec.
const QString kFingerprint = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString kPassphrase = QStringLiteral("correct horse battery staple");

// Gives the lower-case hex form in which a media source states its expected content digest.
QString shaHex(const QByteArray& bytes) { return ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(bytes)); }

// What a failure says: the code of our errors, the type name of crypto refusals.
template <class F>
QString failureOf(F&& body)
{
    // An exception of any other type is not caught here and fails the calling test, so a new kind
    // of error cannot pass for an expected code.
    try {
        body();
        return QStringLiteral("ok");
    } catch (const CryptoAuthenticationException&) {
        return QStringLiteral("CryptoAuthenticationException");
    } catch (const HalvyraError& e) {
        return e.code();
    }
}

// Builds a frame length, or the length field of the completion chain, byte by byte as the format
// has it: 524,289 becomes 00 08 00 01 on a host of either byte order.
QByteArray be32(quint32 v)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(v, out.data());
    return out;
}

// One real archive for the whole suite (one Argon2id derivation to seal it and one to
// learn its payload key), with a database of three data records, a media file and an
// empty media file.
class BackupArchiveTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The results live behind static pointers
    // because googletest constructs a new fixture object for each test, and sealing again for
    // every one would repeat the slow passphrase derivation. The content is random, so tests
    // compare against these buffers and not against fixed bytes.
    static void SetUpTestSuite()
    {
        database = new QByteArray(SecureRandom::bytes(600'000));
        media = new QByteArray(SecureRandom::bytes(300'000));
        archive = new QByteArray();
        BackupRecordCipher cipher;
        // The database goes first and carries no digest, while both media files state theirs; the
        // writer refuses other arrangements, as the bad-source test shows. The empty file's digest
        // is the SHA-256 of no bytes. The callback collects the archive frame by frame, so the
        // buffer has to exist before this call.
        ClinicBackupV2Artifact::seal(kFingerprint, kPassphrase, cipher,
                                     listOf({bytesSource(QStringLiteral("database/clinic.hvdb"), *database, true),
                                             bytesSource(QStringLiteral("patients/p1/photo.jpg"), *media, false,
                                                         shaHex(*media)),
                                             bytesSource(QStringLiteral("patients/p1/empty.bin"), QByteArray(), false,
                                                         shaHex(QByteArray()))}),
                                     [](QByteArrayView frame) { archive->append(frame); });
        // The key package follows the 4-byte frame length and the 8-byte archive magic, hence
        // offset 12. Its 132 bytes end at 144, which is also the end of the header frame (4 +
        // 140).
        const auto package = ClinicCompositeBackupKeyPackage::parse(QByteArrayView(*archive).sliced(12, 132));
        artifactId = new QString(package.artifactId());
        // Opening needs the same artifact id, fingerprint and passphrase the package was sealed
        // with. The key is kept so that openRecords and craft can skip the derivation.
        payloadKey = new SecureBuffer(package.open(*artifactId, kFingerprint, kPassphrase));
    }
    // Runs after the suite's last test; until then the tests share these objects and change only
    // copies of them.
    static void TearDownTestSuite()
    {
        delete database;
        delete media;
        delete archive;
        delete artifactId;
        delete payloadKey;
    }

    // Reads the record frames after the header with the archive's payload key, as the
    // reader does once the key package has opened (no derivation per call).
    static QString openRecords(const QByteArray& bytes, QList<QByteArray>* contents = nullptr, quint64* opened = nullptr)
    {
        // Returns "ok" or the failure's code. Both out-parameters are also filled when reading
        // fails part way, so a caller can see how far the reader got.
        return failureOf([&] {
            BackupRecordCipher cipher;
            ProtocolV2ClinicCompositeBackupPayloadCodec codec(payloadKey->view(), cipher);
            ClinicBackupV2Records records(codec, kFingerprint, *artifactId);
            // The guard stores the count while an exception unwinds as well as on success. It is
            // declared after records, so it runs before records is destroyed.
            const auto count = qScopeGuard([&] {
                if (opened)
                    *opened = records.openedCount();
            });
            ClinicBackupV2Stream stream(records);
            // Chunks of 100,000 bytes make the decoder join frames across chunk borders: a full
            // 256 KiB record is about 349,500 characters of base64url, so its frame spans several
            // chunks.
            ClinicBackupV2Frames::Decoder frames(chunksOf(bytes, 100'000));
            // The header has to be taken off first, since it is not a record and would not decrypt
            // as one.
            frames.next();  // header
            ClinicBackupV2Files files;
            // Rebuilds each file's content: a fileStart opens a new buffer and the data records
            // that follow are added to it. The checker refuses data outside a file, so back() has
            // a buffer to append to by the time a data record arrives here.
            stream.openFiles(frames, files, [&](const ClinicBackupV2Record& r, const ClinicBackupV2Files&) {
                if (!contents)
                    return;
                if (r.type == ClinicBackupV2RecordType::fileStart)
                    contents->append(QByteArray());
                else if (r.type == ClinicBackupV2RecordType::data)
                    contents->back().append(r.payload.view());
            });
        });
    }

    // Seals hand-made records under the archive's key, ordinals from 0, header first.
    static QByteArray craft(const QList<std::pair<ClinicBackupV2RecordType, QByteArray>>& recordList)
    {
        // Sealing under the real key lets a test break a sequence rule while every record still
        // authenticates. Without that, the reader would stop at decryption and the rule under test
        // would not be reached.
        BackupRecordCipher cipher;
        ProtocolV2ClinicCompositeBackupPayloadCodec codec(payloadKey->view(), cipher);
        ClinicBackupV2Records records(codec, kFingerprint, *artifactId);
        // Borrows the real header frame, length prefix included, so openRecords can skip it as it
        // does in the real archive.
        QByteArray out = splitFrames(*archive).front();
        quint64 ordinal = 0;
        // The ordinal is sealed into the record, so it must count up from 0 in list order,
        // matching the position at which the reader will meet each frame.
        for (const auto& [type, payload] : recordList)
            out += ClinicBackupV2Frames::encode(records.seal(ordinal++, payload, type));
        return out;
    }

    // Filled by SetUpTestSuite and freed by TearDownTestSuite; null outside that span. Tests read
    // through them and must not modify what they point to, or later tests would see the change.
    static QByteArray* database;
    static QByteArray* media;
    static QByteArray* archive;
    static QString* artifactId;
    static SecureBuffer* payloadKey;
};
QByteArray* BackupArchiveTest::database = nullptr;
QByteArray* BackupArchiveTest::media = nullptr;
QByteArray* BackupArchiveTest::archive = nullptr;
QString* BackupArchiveTest::artifactId = nullptr;
SecureBuffer* BackupArchiveTest::payloadKey = nullptr;

// Builds the 48-byte payload of a fileEnd: record count and content size as 8-byte big-endian
// numbers, then the SHA-256 of the content. For fileEnd(1, "database bytes") the numbers are 1 and
// 14. The count is passed in separately so that a test can state one that does not fit.
QByteArray fileEnd(quint64 records, const QByteArray& content)
{
    QByteArray out(16, '\0');
    qToBigEndian<quint64>(records, out.data());
    qToBigEndian<quint64>(quint64(content.size()), out.data() + 8);
    return out + CryptoPrimitives::sha256(content);
}

// Builds the 40-byte payload of a completion record: the number of records before it, then a
// SHA-256 over all of them. The completion record itself is not part of its count or chain.
QByteArray completion(const QList<std::pair<ClinicBackupV2RecordType, QByteArray>>& records)
{
    QCryptographicHash chain(QCryptographicHash::Sha256);
    for (const auto& [type, payload] : records) {
        // Each record enters the chain as type, length and payload. The length fixes the borders:
        // payloads "ab" and "c" hash differently from "a" and "bc" although their joined bytes are
        // equal.
        chain.addData(QByteArray(1, char(type)) + be32(quint32(payload.size())));
        chain.addData(payload);
    }
    QByteArray out(8, '\0');
    qToBigEndian<quint64>(quint64(records.size()), out.data());
    return out + chain.result();
}
}  // namespace

TEST_F(BackupArchiveTest, ArchiveBeginsWithTheFixedPrefixAndOpensToTheSameFiles)
{
    // 0x8c is 140, the header body: 8 bytes of archive magic and the 132-byte key package, which
    // begins with its own magic.
    EXPECT_EQ(archive->first(20), QByteArray::fromHex("0000008c") + "HVBFUL02" + "HVBKEY01");
    EXPECT_EQ(archive->mid(20, 32), QByteArray::fromHex(kFingerprint.toLatin1()));
    // Twelve bytes, the frame length and the archive magic, are enough to recognise an archive;
    // with eleven the magic is incomplete. The plain SQLite signature must not be taken for one.
    EXPECT_TRUE(ClinicBackupV2Artifact::hasHeader(archive->first(12)));
    EXPECT_FALSE(ClinicBackupV2Artifact::hasHeader(archive->first(11)));
    EXPECT_FALSE(ClinicBackupV2Artifact::hasHeader(QByteArray("SQLite format 3\0", 16)));

    // Frames: header, db start + 3 data + end, media start + 2 data + end, empty start + end, complete.
    EXPECT_EQ(splitFrames(*archive).size(), 1 + 5 + 4 + 2 + 1);

    // Opens the archive through the public entry point, passphrase derivation included, unlike
    // openRecords. The archive is larger than 1 MiB because base64url adds a third, so the 1 MiB
    // chunks also split it inside a frame.
    BackupRecordCipher cipher;
    QList<QByteArray> contents;
    QList<QString> paths;
    const auto summary = ClinicBackupV2Artifact::open(
        {QStringLiteral("ff").repeated(32), kFingerprint}, kPassphrase, cipher, chunksOf(*archive, 1 << 20),
        [&](const ClinicBackupV2Record& r, const ClinicBackupV2Files& files) {
            if (r.type == ClinicBackupV2RecordType::fileStart) {
                contents.append(QByteArray());
                paths.append(files.openPath());
            } else if (r.type == ClinicBackupV2RecordType::data) {
                contents.back().append(r.payload.view());
            }
        });
    EXPECT_EQ(summary.fingerprint, kFingerprint);  // matched the second (alias) fingerprint
    EXPECT_EQ(summary.fileCount, 3);
    // The summary counts the 5 + 4 + 2 records that belong to files. The completion record is left
    // out, although it is one of the records the reader decrypts.
    EXPECT_EQ(summary.recordCount, 11u);
    ASSERT_EQ(contents.size(), 3);
    EXPECT_EQ(paths, (QList<QString>{QStringLiteral("database/clinic.hvdb"), QStringLiteral("patients/p1/photo.jpg"),
                                     QStringLiteral("patients/p1/empty.bin")}));
    EXPECT_EQ(contents[0], *database);
    EXPECT_EQ(contents[1], *media);
    EXPECT_TRUE(contents[2].isEmpty());
}

// The package fields lie back to back from offset 12: magic 8 bytes, fingerprint 32, artifact id
// 16, salt 16, nonce 12, wrapped key 32 and tag 16, which ends at 144. Each offset in the table is
// the first byte of its field, so a change of layout has to move them too.
TEST_F(BackupArchiveTest, KeyPackageRefusesEachChangeWithItsCode)
{
    // Each row changes one byte of the header frame and opens the whole archive.
    struct Row {
        const char* field;
        qsizetype offset;  // into the archive
        const char* expected;
    };
    // Structure is checked before any cryptography, so the length and the two magics have codes of
    // their own. A changed length byte turns 140 into 141. From the fingerprint on, a change shows
    // up as a failed authentication, without telling which field was hit.
    const Row rows[] = {
        {"frame length", 3, "clinic_backup_v2_header_size"},
        {"archive magic", 4, "clinic_backup_v2_header_version"},
        {"package magic", 12, "clinic_backup_key_package_invalid"},
        {"fingerprint", 20, "CryptoAuthenticationException"},
        {"artifact id", 52, "CryptoAuthenticationException"},
        {"salt", 68, "CryptoAuthenticationException"},
        {"nonce", 84, "CryptoAuthenticationException"},
        {"wrapped key", 96, "CryptoAuthenticationException"},
        {"tag", 128, "CryptoAuthenticationException"},
    };
    // The change is made on a copy, because the archive is shared by the suite. A flip of the
    // lowest bit guarantees a different byte whatever random value stood there.
    for (const Row& row : rows) {
        QByteArray bytes = *archive;
        bytes[row.offset] = char(bytes[row.offset] ^ 0x01);
        BackupRecordCipher cipher;
        EXPECT_EQ(failureOf([&] {
                      ClinicBackupV2Artifact::open({kFingerprint}, kPassphrase, cipher, chunksOf(bytes),
                                                   [](const ClinicBackupV2Record&, const ClinicBackupV2Files&) {});
                  }),
                  QString::fromLatin1(row.expected))
            << row.field;
    }

    // Varies the accepted fingerprints, the passphrase and the bytes one at a time; the record
    // callback is empty since only the outcome counts.
    const auto open = [&](const QStringList& fingerprints, const QString& passphrase, const QByteArray& bytes) {
        return failureOf([&] {
            BackupRecordCipher cipher;
            ClinicBackupV2Artifact::open(fingerprints, passphrase, cipher, chunksOf(bytes),
                                         [](const ClinicBackupV2Record&, const ClinicBackupV2Files&) {});
        });
    };
    // The passphrase is short by its last letter.
    EXPECT_EQ(open({kFingerprint}, QStringLiteral("correct horse battery stapl"), *archive),
              "CryptoAuthenticationException");
    // Another clinic's archive, opened with its passphrase, says so; with another passphrase it
    // is as damaged as any.
    EXPECT_EQ(open({QStringLiteral("ab").repeated(32)}, kPassphrase, *archive), "clinic_backup_v2_other_clinic");
    // The clinic mismatch is reported only once the package has opened. That is why a flipped
    // fingerprint byte in the table above gives an authentication failure and not "other clinic",
    // although it too matches no accepted fingerprint.
    EXPECT_EQ(open({QStringLiteral("ab").repeated(32)}, QStringLiteral("not the passphrase at all"), *archive),
              "CryptoAuthenticationException");
    // Upper-case hex is refused and not folded to lower case.
    EXPECT_EQ(open({kFingerprint.toUpper()}, kPassphrase, *archive), "clinic_backup_key_context");
    EXPECT_EQ(open({kFingerprint}, kPassphrase, QByteArray()), "clinic_backup_v2_missing_header");
    // The header frame needs 144 bytes, so 100 end inside it. An empty input has no frame at all
    // and gets a different code.
    EXPECT_EQ(open({kFingerprint}, kPassphrase, archive->first(100)), "clinic_backup_v2_truncated_frame");
}

TEST_F(BackupArchiveTest, RecordTamperingFailsWithItsCode)
{
    // Frame numbers used below: 0 header, 1 database start, 2 to 4 its data, 5 its end, 6 photo
    // start, 7 and 8 its data, 9 its end, 10 and 11 the empty file, 12 completion. The pieces keep
    // their length prefix, so positions inside a frame count from that prefix.
    const QList<QByteArray> frames = splitFrames(*archive);
    auto flipped = [&](int frame, qsizetype at) {
        QList<QByteArray> f = frames;
        // The offsets used lie past the 4-byte prefix, so the frame still decodes and the damage
        // reaches the record's authentication.
        f[frame][at] = char(f[frame][at] ^ 0x20);
        return joinFrames(f);
    };
    auto without = [&](int frame) {
        QList<QByteArray> f = frames;
        f.removeAt(frame);
        return joinFrames(f);
    };
    // Both frames stay intact; what no longer fits is the ordinal each was sealed with.
    auto swapped = [&](int a, int b) {
        QList<QByteArray> f = frames;
        f.swapItemsAt(a, b);
        return joinFrames(f);
    };
    // Start of the completion frame. Cutting here leaves whole frames and just no completion,
    // while a cut two bytes later falls inside the length prefix and so is a truncated frame.
    const qsizetype lastStart = archive->size() - frames.back().size();
    struct Row {
        const char* what;
        QByteArray bytes;
        const char* expected;
    };
    // Two kinds of ending are told apart: input that stops between frames is "incomplete", input
    // that stops inside one is "truncated". For surplus input, the frame's length is checked
    // before its position: a length of 0 or 524,289 (one above 512 KiB) is a size error even after
    // the completion, while a well-sized frame there is a trailing record.
    const Row rows[] = {
        {"a byte of the database's fileStart", flipped(1, 60), "authenticated_payload_invalid"},
        {"a byte of a data record", flipped(2, 2'000), "authenticated_payload_invalid"},
        {"a byte of a fileEnd", flipped(5, 80), "authenticated_payload_invalid"},
        {"a byte of the completion", flipped(frames.size() - 1, 100), "authenticated_payload_invalid"},
        {"two data records swapped", swapped(2, 3), "authenticated_payload_invalid"},
        {"a data record missing", without(3), "authenticated_payload_invalid"},
        {"the completion missing", without(frames.size() - 1), "clinic_backup_v2_incomplete"},
        {"a frame appended", *archive + frames[2], "clinic_backup_v2_trailing_record"},
        {"cut at the completion frame", archive->first(lastStart), "clinic_backup_v2_incomplete"},
        {"cut inside the completion's length", archive->first(lastStart + 2), "clinic_backup_v2_truncated_frame"},
        {"cut inside the completion", archive->first(archive->size() - 1), "clinic_backup_v2_truncated_frame"},
        {"a frame of length 0", *archive + be32(0), "clinic_backup_v2_frame_size"},
        {"a frame longer than 512 KiB", *archive + be32(524'289) + QByteArray(524'289, 'x'),
         "clinic_backup_v2_frame_size"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(openRecords(row.bytes), QString::fromLatin1(row.expected)) << row.what;

    QList<QByteArray> contents;
    // Shows that the untouched archive passes through the same helper, so the failures above come
    // from the tampering. value(0) gives an empty array if no file was read, so a mismatch is
    // reported without an out-of-range access.
    ASSERT_EQ(openRecords(*archive, &contents), "ok");
    EXPECT_EQ(contents.value(0), *database);

    // A frame after the completion record is refused unread: only the archive's own records
    // were decrypted.
    quint64 opened = 0;
    EXPECT_EQ(openRecords(*archive + frames[2], nullptr, &opened), "clinic_backup_v2_trailing_record");
    // Twelve of the thirteen frames are records, the completion included. A thirteenth opened
    // record would mean the appended frame had been decrypted before it was refused.
    EXPECT_EQ(opened, quint64(frames.size() - 1)) << "the header frame is not a record";
}

TEST_F(BackupArchiveTest, SequenceRulesHoldForRecordsThatAuthenticate)
{
    using T = ClinicBackupV2RecordType;
    // 14 bytes long; the wrong-digest row uses other content of the same length, so count and size
    // agree and just the digest differs.
    const QByteArray db("database bytes");
    const QByteArray dbStart = ClinicBackupV2Files::start(QStringLiteral("database/clinic.hvdb"), true);
    const QByteArray mediaStart = ClinicBackupV2Files::start(QStringLiteral("a/photo.jpg"), false);
    using Records = QList<std::pair<T, QByteArray>>;
    // The smallest complete file sequence. It has no completion record, so rows can append their
    // own or go on with more files.
    const Records good{{T::fileStart, dbStart}, {T::data, db}, {T::fileEnd, fileEnd(1, db)}};

    struct Row {
        const char* what;
        QByteArray bytes;
        const char* expected;
    };
    Records wrongChain = good;
    // A byte flipped inside the second record's envelope (frame 2, after the header).
    const auto damagedSecond = [](const QByteArray& bytes) {
        // Index 2 is the record with ordinal 1, since the header takes index 0.
        QList<QByteArray> f = splitFrames(bytes);
        f[2][100] = char(f[2][100] ^ 0x20);
        return joinFrames(f);
    };
    // Each row breaks one rule and keeps the rest intact, so the code names that rule. The
    // completion over another chain also counts three records, leaving the hash as the difference.
    // The hand-written fileStart payloads show the layout: one flag byte, then the path. In the
    // last row, frame 3 of the second archive carries ordinal 2 but stands where ordinal 1 is due.
    const Row rows[] = {
        {"a well-formed archive", craft(Records(good) << std::pair{T::complete, completion(good)}), "ok"},
        {"completion over another chain",
         craft(Records(good) << std::pair{T::complete, completion({{T::data, db}, {T::data, db}, {T::data, db}})}),
         "clinic_backup_v2_completion_mismatch"},
        {"completion first", craft({{T::complete, completion({})}}), "clinic_backup_v2_empty"},
        {"media before the database",
         craft({{T::fileStart, mediaStart}, {T::data, db}, {T::fileEnd, fileEnd(1, db)}}),
         "clinic_backup_v2_database_count"},
        {"a wrong content digest",
         craft({{T::fileStart, dbStart}, {T::data, db}, {T::fileEnd, fileEnd(1, QByteArray("other bytes!!!"))}}),
         "clinic_backup_v2_file_digest"},
        {"an empty database", craft({{T::fileStart, dbStart}, {T::fileEnd, fileEnd(0, QByteArray())}}),
         "clinic_backup_v2_file_end"},
        {"data outside a file", craft({{T::data, db}}), "clinic_backup_v2_file_data"},
        {"a case-folded duplicate path",
         craft(Records(good) << std::pair{T::fileStart, ClinicBackupV2Files::start(QStringLiteral("A/PHOTO.JPG"), false)}
                             << std::pair{T::fileEnd, fileEnd(0, {})}
                             << std::pair{T::fileStart, mediaStart}),
         "clinic_backup_v2_duplicate_path"},
        {"a path that climbs out", craft({{T::fileStart, QByteArray("\x01../etc/passwd")}}),
         "clinic_backup_path_invalid"},
        {"an unknown flag", craft({{T::fileStart, QByteArray("\x03x")}}), "clinic_backup_v2_file_start"},
        {"frames end with a file open",
         craft({{T::fileStart, dbStart}, {T::data, db}, {T::complete, completion({{T::fileStart, dbStart}, {T::data, db}})}}),
         "clinic_backup_v2_files_incomplete"},
        // The reader opens the next record while it checks the current one: the current record's
        // fault still comes first, then the next frame's or record's.
        {"a sequence fault before a cut frame", craft({{T::data, db}, {T::data, db}}).chopped(3),
         "clinic_backup_v2_file_data"},
        {"a sequence fault before a damaged record", damagedSecond(craft({{T::data, db}, {T::data, db}})),
         "clinic_backup_v2_file_data"},
        {"a good record before a cut frame", craft(good).chopped(3), "clinic_backup_v2_truncated_frame"},
        {"a good record before a record of another ordinal",
         craft({{T::fileStart, dbStart}}) + splitFrames(craft({{T::fileStart, dbStart}, {T::data, db}, {T::data, db}}))[3],
         "authenticated_payload_invalid"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(openRecords(row.bytes), QString::fromLatin1(row.expected)) << row.what;
}

TEST_F(BackupArchiveTest, WriterRefusesBadSourcesBeforeTheyReachTheFile)
{
    // The codec and records are shared by all rows; each row gets its own stream, so a failed run
    // does not carry its state into the next one.
    BackupRecordCipher cipher;
    ProtocolV2ClinicCompositeBackupPayloadCodec codec(payloadKey->view(), cipher);
    ClinicBackupV2Records records(codec, kFingerprint, *artifactId);
    const QByteArray db("db");
    struct Row {
        const char* what;
        // An ordered list; the writer takes the files in this order, which is what the "media
        // first" row relies on.
        QList<ClinicBackupV2Source> sources;
        const char* expected;
        int framesBefore;  // frames emitted before the failure
    };
    const QString dbPath = QStringLiteral("database/clinic.hvdb");
    // framesBefore tells when a source is refused. A missing digest is noticed before the media
    // file starts, so the database's three frames are out. A wrong digest can be noticed only
    // after the content was read: three frames, then the photo's start and data make five, and its
    // fileEnd is not written. An empty database has already emitted its fileStart.
    const Row rows[] = {
        {"media first", {bytesSource(QStringLiteral("a/b.jpg"), db, false, shaHex(db))},
         "clinic_backup_v2_database_count", 0},
        {"media without digest", {bytesSource(dbPath, db, true), bytesSource(QStringLiteral("a/b.jpg"), db, false)},
         "clinic_backup_v2_snapshot_hash_required", 3},
        {"media changed since hashing",
         {bytesSource(dbPath, db, true), bytesSource(QStringLiteral("a/b.jpg"), db, false, shaHex("xx"))},
         "clinic_backup_v2_snapshot_hash_mismatch", 5},
        {"an empty database", {bytesSource(dbPath, QByteArray(), true)}, "clinic_backup_v2_file_end", 1},
        {"a chunk over 1 MiB", {bytesSource(dbPath, QByteArray(1'048'577, 'a'), true, std::nullopt, 1'048'577)},
         "clinic_backup_v2_source_chunk_limit", 1},
        {"the reserved name", {bytesSource(QStringLiteral("sealed-media-manifest.json"), db, true)},
         "clinic_backup_reserved_path", 0},
        {"no files", {}, "clinic_backup_v2_files_incomplete", 0},
    };
    for (const Row& row : rows) {
        ClinicBackupV2Stream stream(records);
        int frames = 0;
        // Frames are counted, not kept. The count survives the exception, so it can be compared
        // after the failure.
        EXPECT_EQ(failureOf([&] { stream.sealFiles(listOf(row.sources), [&](QByteArrayView) { ++frames; }); }),
                  QString::fromLatin1(row.expected))
            << row.what;
        EXPECT_EQ(frames, row.framesBefore) << row.what;
    }

    // A chunk of exactly 1 MiB becomes four data records of 256 KiB.
    ClinicBackupV2Stream stream(records);
    QList<qsizetype> sizes;
    stream.sealFiles(listOf({bytesSource(dbPath, QByteArray(1'048'576, 'a'), true, std::nullopt, 1'048'576)}),
                     [&](QByteArrayView f) { sizes << f.size(); });
    // One fileStart, four data records, one fileEnd and the completion: 1,048,576 / 262,144 = 4.
    // The row above with one byte more is refused, so the chunk limit is inclusive.
    EXPECT_EQ(sizes.size(), 1 + 4 + 1 + 1);
}

// The writer hands data records to its lanes a few at a time: files of many records, a file
// that ends on a batch, one that ends one record into the next and chunks that do not divide
// into records still give each chunk's records in order, every ordinal once, the reader's chain
// and each file's bytes.
TEST_F(BackupArchiveTest, RecordsKeepTheirOrderAndSizesAcrossBatches)
{
    // Writer and reader work on the same records object here, each through a stream of its own
    // that starts at ordinal 0.
    BackupRecordCipher cipher;
    ProtocolV2ClinicCompositeBackupPayloadCodec codec(payloadKey->view(), cipher);
    ClinicBackupV2Records records(codec, kFingerprint, *artifactId);
    struct File {
        QString path;
        QByteArray bytes;
        qsizetype chunk;
    };
    // Data records per file: 17 for the database (eight chunks of 262,144 + 37,856 and a last one
    // of 100,000), 16 for the scan, 21 for the first photo (twenty chunks of 65,536 and a single
    // byte), 2 for the second (262,144 + 1) and none for the empty file.
    const QList<File> files = {
        {QStringLiteral("database/clinic.hvdb"), SecureRandom::bytes(2'500'000), 300'000},
        {QStringLiteral("patients/p1/scan.pdf"), SecureRandom::bytes(4 << 20), 1 << 20},
        {QStringLiteral("patients/p1/photo.jpg"), SecureRandom::bytes(1'310'721), 65'536},
        {QStringLiteral("patients/p2/photo.jpg"), SecureRandom::bytes(262'145), 1 << 20},
        {QStringLiteral("patients/p2/empty.bin"), QByteArray(), 1 << 20},
    };
    QList<ClinicBackupV2Source> sources;
    QList<qsizetype> expected;  // the payload size of every data record, in order
    for (const File& f : files) {
        // The database goes without a digest and media files must have one, so the path prefix
        // decides both arguments.
        sources << bytesSource(f.path, f.bytes, f.path.startsWith(u"database/"),
                               f.path.startsWith(u"database/") ? std::nullopt : std::optional(shaHex(f.bytes)), f.chunk);
        // Cuts each chunk by itself: records are not filled up from the next chunk. A 300,000-byte
        // chunk gives 262,144 and then 37,856, and the following chunk starts a new record.
        for (qsizetype at = 0; at < f.bytes.size(); at += f.chunk)
            for (qsizetype left = std::min(f.chunk, f.bytes.size() - at); left > 0; left -= 262'144)
                expected << std::min<qsizetype>(left, 262'144);
    }
    // The stream writes records only, so the real header frame is put in front to let the reader
    // skip one as usual.
    QByteArray sealed = splitFrames(*archive).front();
    ClinicBackupV2Stream writer(records);
    writer.sealFiles(listOf(sources), [&](QByteArrayView frame) { sealed.append(frame); });

    QList<qsizetype> sizes;
    QList<QByteArray> contents;
    ClinicBackupV2Stream reader(records);
    ClinicBackupV2Frames::Decoder frames(chunksOf(sealed, 1 << 20));
    frames.next();  // header
    ClinicBackupV2Files checker;
    reader.openFiles(frames, checker, [&](const ClinicBackupV2Record& r, const ClinicBackupV2Files&) {
        if (r.type == ClinicBackupV2RecordType::fileStart) {
            contents << QByteArray();
        } else if (r.type == ClinicBackupV2RecordType::data) {
            // The payload size is noted per record, because the joined content alone would look
            // the same however it had been cut.
            sizes << qsizetype(r.payload.size());
            contents.back().append(r.payload.view());
        }
    });
    // Compares sizes in order over all files, so a swapped, lost or merged record shows here even
    // where the lengths add up.
    EXPECT_EQ(sizes, expected);
    // Stops the test when a file is missing, since the loop below indexes contents by the number
    // of files.
    ASSERT_EQ(contents.size(), files.size());
    for (qsizetype i = 0; i < files.size(); ++i)
        EXPECT_EQ(contents[i], files[i].bytes) << qPrintable(files[i].path);
}

TEST(BackupRecordEnvelope, CiphertextTextIsCanonicalBase64UrlAtEveryLength)
{
    // The envelope's encoder works 24 bytes a step with a scalar tail: every length around the
    // step, each remainder of three, and the largest record give the text the general encoder
    // writes for the same bytes, and open back to the plaintext.
    BackupRecordCipher cipher;
    // A random key is enough: this codec both seals and opens, and no archive is involved.
    ProtocolV2ClinicCompositeBackupPayloadCodec codec(SecureRandom::bytes(32), cipher);
    // The path a record is sealed under: the artifact id, then the record's ordinal. It is part of
    // what gets authenticated, so open has to be given the same text.
    const QString path = QStringLiteral("v2/00112233445566778899aabbccddeeff/records/3");
    QList<qsizetype> lengths;
    for (qsizetype n = 1; n <= 100; ++n)
        lengths << n;
    // 262,145 is the longest plaintext the cipher takes, one byte more than a full 262,144-byte
    // payload; the next test shows 262,146 refused. The three neighbours also leave three
    // different remainders when divided by three.
    lengths << 262'143 << 262'144 << 262'145;
    for (qsizetype n : lengths) {
        QByteArray plain(n, Qt::Uninitialized);
        // 151 is odd, so the pattern 7, 158, 53 and so on runs through all 256 byte values before
        // it repeats.
        for (qsizetype i = 0; i < n; ++i)
            plain[i] = char((i * 151 + 7) & 0xFF);
        const QByteArray envelope = codec.seal(kFingerprint, path, plain);
        // 14 is the length of the searched text, so the position is the first character of the
        // value. Base64url contains no quote, hence the next quote ends it.
        const qsizetype at = envelope.indexOf("\"ciphertext\":\"") + 14;
        const QString text = QString::fromLatin1(envelope.mid(at, envelope.indexOf('"', at) - at));
        const std::optional<QByteArray> bytes = ByteCodecs::base64UrlDecode(text, ByteCodecs::Padding::Unpadded);
        // The decoder refuses padding here, so this also shows that the encoder wrote none. The
        // decoded size equals the plaintext size because the authentication tag is not part of
        // this member.
        ASSERT_TRUE(bytes.has_value()) << n;
        EXPECT_EQ(bytes->size(), n);
        EXPECT_EQ(ByteCodecs::base64UrlEncode(*bytes, ByteCodecs::Padding::Unpadded), text) << n;
        EXPECT_EQ(codec.open(kFingerprint, path, envelope).view(), QByteArrayView(plain)) << n;
    }
}

TEST(BackupRecordEnvelope, OpensOnlyUnderItsOwnContextAndExactBytes)
{
    // One sealed envelope serves as the model. Each variant is a copy with a single change, and
    // the rows after it expect the same code for all of them, so the caller does not learn which
    // check refused it.
    BackupRecordCipher cipher;
    const QByteArray key = SecureRandom::bytes(32);
    ProtocolV2ClinicCompositeBackupPayloadCodec codec(key, cipher);
    const QString path = QStringLiteral("v2/00112233445566778899aabbccddeeff/records/7");
    // 20 bytes: the leading byte and 19 characters. The length matters below, where the unused
    // bits of the last base64url character are set.
    const QByteArray plain("\x02patient photo bytes");
    const QByteArray a = codec.seal(kFingerprint, path, plain);
    const QByteArray b = codec.seal(kFingerprint, path, plain);
    // Sealing the same bytes twice gives different envelopes, and both must open.
    EXPECT_NE(a, b);
    // Members come in alphabetical order without white space. The reader insists on this exact
    // text, which is why the reordered and spaced variants below are refused although a JSON
    // parser would read the same values.
    EXPECT_TRUE(a.startsWith("{\"algorithm\":\"AES-256-GCM\",\"ciphertext\":\""));
    EXPECT_TRUE(a.endsWith(",\"version\":1}"));
    EXPECT_EQ(codec.open(kFingerprint, path, a).view(), QByteArrayView(plain));
    EXPECT_EQ(codec.open(kFingerprint, path, b).view(), QByteArrayView(plain));

    ProtocolV2ClinicCompositeBackupPayloadCodec otherKey(SecureRandom::bytes(32), cipher);
    QByteArray padded = a;
    // The ciphertext is the member just before the nonce, so this puts the "=" at the end of its
    // text: 27 characters become 28, a correct length for padded base64.
    padded.replace("\",\"nonce\"", "=\",\"nonce\"");
    QByteArray reordered = a;
    reordered.replace(",\"version\":1}", "}").replace("{\"algorithm\"", "{\"version\":1,\"algorithm\"");
    QByteArray spaced = a;
    spaced.replace("\"version\":1", "\"version\": 1");
    QByteArray extra = a;
    extra.replace(",\"version\":1}", ",\"version\":1,\"zzz\":1}");
    QByteArray deep = a;
    // Valid JSON nested eight arrays deep; it has to be answered with the ordinary refusal like
    // any other bad envelope.
    deep.replace(",\"version\":1}", ",\"version\":[[[[[[[[1]]]]]]]]}");
    // The ciphertext text of 20 bytes ends in a character with two unused bits: setting one
    // decodes to the same bytes, so only the canonical rule refuses it.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const qsizetype ctStart = a.indexOf("\"ciphertext\":\"") + 14;
    const qsizetype ctEnd = a.indexOf('"', ctStart);
    // 20 bytes take 27 characters, and 27 % 4 is 3. If the plaintext length changes, this stops
    // the test before it sets a bit that is not unused.
    ASSERT_EQ((ctEnd - ctStart) % 4, 3);
    QByteArray looseBits = a;
    // In the canonical text the two unused bits are zero, so the last character's index is a
    // multiple of four and "| 1" always gives a different one.
    looseBits[ctEnd - 1] = kAlphabet[(strchr(kAlphabet, a[ctEnd - 1]) - kAlphabet) | 1];
    QByteArray oddLength = a;
    // 27 characters and two more make 29, which is 4 * 7 + 1, a length no base64 text can have.
    oddLength.insert(ctEnd, "AA");
    // Base64url that decodes to the same bytes but is not their one encoding: the salt's last
    // character with a leftover bit set, and the other alphabet's "+" for "-".
    const auto member = [&](const char* name) {
        // Finds a string member and returns the positions of its first character and of its
        // closing quote.
        const QByteArray open = QByteArray("\"") + name + "\":\"";
        const qsizetype from = a.indexOf(open) + open.size();
        return std::make_pair(from, a.indexOf('"', from));
    };
    static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QByteArray leftover = a;
    const qsizetype saltEnd = member("salt").second;
    leftover[saltEnd - 1] = kUrl[(std::strchr(kUrl, a[saltEnd - 1]) - kUrl) | 1];
    QByteArray otherAlphabet = a;
    const auto [cipherFrom, cipherEnd] = member("ciphertext");
    const qsizetype dash = a.indexOf('-', cipherFrom);
    // A random ciphertext need not contain a "-", and the search can run on into a later member,
    // hence both conditions. Without a usable dash the first character is replaced; "+" is outside
    // the URL alphabet there too.
    otherAlphabet[dash >= 0 && dash < cipherEnd ? dash : cipherFrom] = '+';
    struct Row {
        const char* what;
        std::function<void()> open;
    };
    // The calls are stored and run in the loop below. They refer to the codec and the variants by
    // reference, so the loop has to come before the codec is disposed.
    const Row rows[] = {
        {"another ordinal", [&] { codec.open(kFingerprint, QStringLiteral("v2/00112233445566778899aabbccddeeff/records/8"), a); }},
        {"another fingerprint", [&] { codec.open(QStringLiteral("1").repeated(64), path, a); }},
        {"another key", [&] { otherKey.open(kFingerprint, path, a); }},
        {"padded base64url", [&] { codec.open(kFingerprint, path, padded); }},
        {"leftover bits in base64url", [&] { codec.open(kFingerprint, path, leftover); }},
        {"standard base64 alphabet", [&] { codec.open(kFingerprint, path, otherAlphabet); }},
        {"members reordered", [&] { codec.open(kFingerprint, path, reordered); }},
        {"white space", [&] { codec.open(kFingerprint, path, spaced); }},
        {"an extra member", [&] { codec.open(kFingerprint, path, extra); }},
        {"nesting too deep", [&] { codec.open(kFingerprint, path, deep); }},
        {"ciphertext with an unused bit set", [&] { codec.open(kFingerprint, path, looseBits); }},
        {"ciphertext of 4k+1 characters", [&] { codec.open(kFingerprint, path, oddLength); }},
        {"not JSON", [&] { codec.open(kFingerprint, path, QByteArray("{\"algorithm\"")); }},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failureOf(row.open), "authenticated_payload_invalid") << row.what;

    // Over the record cipher's bound: its own format error passes through seal.
    EXPECT_EQ(failureOf([&] { codec.seal(kFingerprint, path, QByteArray(262'146, 'a')); }),
              "backup_record_crypto_arguments");
    EXPECT_EQ(failureOf([&] { codec.seal(kFingerprint.toUpper(), path, plain); }), "clinic_backup_fingerprint");
    // Must stay after the other checks: from here on both seal and open are refused with the
    // disposed code, even for arguments that worked before.
    codec.dispose();
    EXPECT_EQ(failureOf([&] { codec.seal(kFingerprint, path, plain); }), "clinic_backup_authenticated_codec_disposed");
    EXPECT_EQ(failureOf([&] { codec.open(kFingerprint, path, a); }), "clinic_backup_authenticated_codec_disposed");
}

TEST(BackupKeyPackage, PassphraseBoundsAndHexContext)
{
    struct Row {
        QString passphrase;
        bool accepted;
    };
    // The limit is 1,024 bytes of UTF-8, not characters: U+0939 takes three bytes, so 341 of them
    // fit while 400 do not. The lone high surrogate has no valid UTF-8 form, and it and the empty
    // passphrase are refused with the same code as one that is too long.
    const Row rows[] = {
        {QString(1'024, QLatin1Char('a')), true},
        {QString(1'025, QLatin1Char('a')), false},
        {QString(400, QChar(0x0939)), false},  // 1,200 UTF-8 bytes
        {QString(341, QChar(0x0939)), true},   // 1,023 bytes
        {QString(QChar(0xD800)) + QStringLiteral("abc"), false},
        {QString(), false},
    };
    // The size is printed in place of the passphrase, which would be long or not printable.
    for (const Row& row : rows)
        EXPECT_EQ(failureOf([&] { ClinicCompositeBackupKeyPackage::_password(row.passphrase); }),
                  row.accepted ? QStringLiteral("ok") : QStringLiteral("clinic_backup_passphrase_size"))
            << row.passphrase.size();
    // "AB" has the right length for one byte, so the refusal is due to its case. The next check
    // has the right case but one byte where a fingerprint needs 32.
    EXPECT_EQ(failureOf([] { ClinicCompositeBackupKeyPackage::hex(QStringLiteral("AB"), 1); }), "clinic_backup_key_context");
    EXPECT_EQ(failureOf([] { ClinicCompositeBackupKeyPackage::create(QStringLiteral("ab"), QByteArray(32, 'k'), kPassphrase); }),
              "clinic_backup_key_context");
    EXPECT_EQ(failureOf([] { ClinicCompositeBackupKeyPackage::create(kFingerprint, QByteArray(31, 'k'), kPassphrase); }),
              "clinic_backup_key_length");
    // One byte short of the 132 a package has.
    EXPECT_EQ(failureOf([] { ClinicCompositeBackupKeyPackage::parse(QByteArray(131, 'x')); }),
              "clinic_backup_key_package_invalid");
}

TEST(BackupArchivePaths, RulesAndKeys)
{
    struct Row {
        const char* path;
        const char* expected;
    };
    // Device names are refused in either case and with an extension, as con.txt and LPT9 show. The
    // literal with U+200B is split in two because a hex escape takes in every hex digit that
    // follows, so the "c" would otherwise become part of it. The paths are UTF-8 and decoded
    // before the check.
    const Row rows[] = {
        {"patients/p1/photo.jpg", "ok"},
        {"a/b.c/d", "ok"},
        {"sealed-media-manifest.json", "clinic_backup_reserved_path"},
        {"", "clinic_backup_path_invalid"},
        {"/abs", "clinic_backup_path_invalid"},
        {"~home", "clinic_backup_path_invalid"},
        {"a//b", "clinic_backup_path_invalid"},
        {"a\\b", "clinic_backup_path_invalid"},
        {"c:/x", "clinic_backup_path_invalid"},
        {"a/../b", "clinic_backup_path_invalid"},
        {"a/./b", "clinic_backup_path_invalid"},
        {" a", "clinic_backup_path_invalid"},
        {"a/b ", "clinic_backup_path_invalid"},
        {"a/b./c", "clinic_backup_path_invalid"},
        {"a/con.txt", "clinic_backup_path_invalid"},
        {"a/LPT9", "clinic_backup_path_invalid"},
        {"a/run.exe", "clinic_backup_path_invalid"},
        {"a/.exe", "ok"},  // the last dot is the first character
        {"a/b?c", "clinic_backup_path_invalid"},
        {"a/b\x7f", "clinic_backup_path_invalid"},
        {"a/b\xe2\x80\x8b" "c", "clinic_backup_path_invalid"},  // U+200B
        {"a/e\xcc\x81", "clinic_backup_path_invalid"},           // not NFC
        {"a/\xc3\xa9", "ok"},                                    // NFC é
    };
    for (const Row& row : rows)
        EXPECT_EQ(failureOf([&] { ClinicCompositeBackupContainerCodec::validatePath(QString::fromUtf8(row.path)); }),
                  QString::fromLatin1(row.expected))
            << row.path;
    // 33 segments of one letter each: far below the length that the next check refuses, so the
    // depth is what fails.
    EXPECT_EQ(failureOf([] { ClinicCompositeBackupContainerCodec::validatePath(QStringLiteral("a/").repeated(32) + "b"); }),
              "clinic_backup_path_invalid");
    EXPECT_EQ(failureOf([] { ClinicCompositeBackupContainerCodec::validatePath(QString(1'025, QLatin1Char('a'))); }),
              "clinic_backup_path_invalid");

    using C = ClinicCompositeBackupContainerCodec;
    // Paths with equal keys count as the same file, which is how the reader finds a duplicate that
    // differs in case. The next checks cover characters that grow when upper-cased: the ligature
    // U+FB01 becomes "FI" and the sharp s becomes "SS".
    EXPECT_EQ(C::pathKey(QStringLiteral("a/Photo.jpg")), C::pathKey(QStringLiteral("A/PHOTO.JPG")));
    EXPECT_EQ(C::pathKey(QString::fromUtf8("a/\xef\xac\x81le")), C::pathKey(QStringLiteral("a/file")));  // U+FB01
    EXPECT_EQ(C::pathKey(QString::fromUtf8("stra\xc3\x9f" "e")), C::pathKey(QStringLiteral("STRASSE")));
    EXPECT_NE(C::pathKey(QStringLiteral("a/b")), C::pathKey(QStringLiteral("a/c")));
    // Pins the exact key: the SHA-256 of the upper-cased path as base64url without padding.
    EXPECT_EQ(C::pathKey(QStringLiteral("x")),
              ProtocolV2Framing::base64UrlNoPadding(CryptoPrimitives::sha256(QByteArray("X"))));
}

TEST(BackupFingerprint, NamespacesMapToOneFingerprint)
{
    const QString hex = QStringLiteral("ab").repeated(32);
    // A namespace that already is 64 lower-case hex digits is its own fingerprint, and surrounding
    // spaces are dropped first.
    EXPECT_EQ(ClinicBackupFingerprint::fromNamespace(hex), hex);
    EXPECT_EQ(ClinicBackupFingerprint::fromNamespace(QStringLiteral(" ") + hex + QStringLiteral(" ")), hex);
    const QString uuid = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
    const QString fp = ClinicBackupFingerprint::fromNamespace(uuid);
    // A UUID is hashed behind a fixed label. The label is part of the result: changing it would
    // give existing clinics another fingerprint, and their archives would no longer match.
    EXPECT_EQ(fp, ProtocolV2Framing::hexLower(
                      CryptoPrimitives::sha256("halvyra-backup-clinic-fingerprint-v1:" + uuid.toUtf8())));
    // Upper-case forms are refused with an empty result and not folded, so a caller has to check
    // for empty.
    EXPECT_TRUE(ClinicBackupFingerprint::fromNamespace(uuid.toUpper()).isEmpty());
    EXPECT_TRUE(ClinicBackupFingerprint::fromNamespace(hex.toUpper()).isEmpty());
    EXPECT_TRUE(ClinicBackupFingerprint::fromNamespace(QString()).isEmpty());
    // The clinic's own fingerprint comes first, then those of its aliases. The alias equal to the
    // own namespace adds no second entry, and the one without a fingerprint is left out.
    EXPECT_EQ(ClinicBackupFingerprint::acceptedFor(uuid, {hex, uuid, QStringLiteral("junk")}), (QStringList{fp, hex}));
}

// A reader written in Python from the file format alone (AES-GCM and HKDF from
// python3-cryptography, Argon2id from python3-argon2, or from python3-cryptography where that
// is missing) opens our archive and checks every digest and the chain. Skipped where neither
// gives an Argon2id.
TEST_F(BackupArchiveTest, AnIndependentReaderOpensTheArchive)
{
    // The probe imports what the reader needs and exits with an error if it cannot. Failure to
    // start, a crash and a non-zero exit all lead to the skip.
    QProcess probe;
    probe.start(QStringLiteral("python3"),
                {QStringLiteral("-c"), QStringLiteral("import cryptography\ntry:\n import argon2\nexcept ImportError:\n "
                                                      "from cryptography.hazmat.primitives.kdf.argon2 import Argon2id")});
    if (!probe.waitForFinished(-1) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "python3 with the cryptography module (and an Argon2id) is not installed";
    QTemporaryDir dir;
    QFile out(dir.filePath(QStringLiteral("clinic.hvbackup")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(*archive);
    // Closing flushes the buffered bytes, so the other process sees the whole archive.
    out.close();
    QFile pass(dir.filePath(QStringLiteral("passphrase")));
    ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
    pass.write(kPassphrase.toUtf8());
    pass.close();
    QProcess reader;
    // Joins error output to normal output, so a Python traceback appears in the failed comparison
    // below.
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(QStringLiteral("python3"), {QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/backup/hvbackup_reader.py"),
                                             out.fileName(), kFingerprint, pass.fileName()});
    // -1 means no time limit, since the key derivation may be slow.
    ASSERT_TRUE(reader.waitForFinished(-1));
    // Three files and 600,000 + 300,000 content bytes, so the expected line is "ok 3 900000"; the
    // empty file adds to the first number only.
    EXPECT_EQ(QString::fromUtf8(reader.readAll()).trimmed(),
              QStringLiteral("ok 3 %1").arg(database->size() + media->size()));
}
