/*
 * Runs the restore record and the recovery journal against real files in a temporary folder.
 * Faulty records are made by editing a good one, and edited bodies are sealed again where the
 * fault must get past authentication, so that the error code shows which check refused them. The
 * journal tests start with prepare, which keeps copies of the live files and writes the pending
 * record, and most then overwrite the live database as a swap would. After that, rollbackPending
 * either puts the copies back or, once markCommitted has left its marker, finishes the restore and
 * keeps the new file.
 */
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_file_digest.h"
#include "services/backup/clinic_restore_journal_validation.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/clinic_restore_recovery_record.h"
#include "services/security/crypto_primitives.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

// The restore record (its strict, authenticated encoding) and the journal that keeps the live
// database files aside, commits, and settles an unfinished restore.
namespace {
const QByteArray kKey("3f7a9c2e-5b1d-4e8a-9c6f-2d4b8a1e7c30");
// Has the form of a hex SHA-256, 64 lower-case digits, but is not the digest of the fixture's
// database. Encoding and decoding a record never compare it with a file.
const QString kSha = QString(64, QLatin1Char('a'));

// A missing file and an empty one both give an empty array, so existence is checked separately
// with QFile::exists.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

template <class F>
QString codeOf(F&& f)
{
    try {
        f();
    } catch (const HalvyraError& e) {
        return e.code();
    }
    return QStringLiteral("<none>");
}

// A record file whose body is the given text, authenticated correctly under kKey.
QByteArray sealedBody(const QByteArray& body, const QByteArray& key = kKey)
{
    // The database key does not sign the body directly: the signing key is an HMAC of the record's
    // domain under it. The second HMAC covers the raw body, before base64, so an edited body needs
    // a new MAC to reach the checks that come after authentication.
    const QByteArray recordKey = CryptoPrimitives::hmacSha256(key, QByteArrayView(ClinicRestoreRecoveryRecord::kDomain));
    const QByteArray mac = CryptoPrimitives::hmacSha256(recordKey, body);
    return "{\"body\":\"" + body.toBase64() + "\",\"mac\":\"" + mac.toBase64() + "\"}";
}

class RestoreJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = dir.path() + QStringLiteral("/clinic_local.db");
        writeFile(db, QByteArray(40'000, 'L'));
    }
    // Builds a record in memory only. Its live digest matches db, but its operation is fixed, so
    // beside a journal made by prepare it serves as the record of some other restore.
    ClinicRestoreRecoveryRecord record(bool committed = false) const
    {
        return ClinicRestoreRecoveryRecord(QStringLiteral("0b7c4c1e-3d52-4d7a-9b8e-2f6a1c9d0e11"),
                                           ClinicRestoreRecoveryRecord::pathDigest(db), {{QString(), 10, kSha}}, committed);
    }
    QTemporaryDir dir;
    QString db;
};
}  // namespace

TEST_F(RestoreJournal, RecordFaultsAreRefusedWithTheirCodes)
{
    const QByteArray good = record().encode(kKey);
    EXPECT_EQ(ClinicRestoreRecoveryRecord::decode(good, kKey, db).operation(), record().operation());
    const QByteArray body = record().payload();
    QByteArray flipped = good;
    // The envelope opens with nine characters before the base64 text, so index 12 is the fourth
    // base64 character. The body starts with {"v, encoded as eyJ2; the 2 becomes A, which decodes
    // to {"@. The text is still well-formed base64, so the MAC is what fails.
    flipped[12] = flipped[12] == 'A' ? 'B' : 'A';  // a byte of the base64 body
    // A JSON parser would read the same values from this body and from the reordered one. Their
    // refusal shows that a record has one accepted spelling, byte for byte.
    QByteArray spaced = body;
    spaced.replace("\"version\":1", "\"version\": 1");
    QByteArray reordered = body;
    // The first replacement takes the version from the front and the second puts it back before
    // "live", so only the order differs.
    reordered.replace("{\"version\":1,\"operation\"", "{\"operation\"").replace(",\"live\"", ",\"version\":1,\"live\"");
    QByteArray withMedia = body;
    // Removes the body's closing brace so that media can follow as the last member. The appended
    // text ends in two braces, one for media and one for the body.
    withMedia.chop(1);
    withMedia += ",\"media\":{\"length\":10,\"entries\":0,\"sha256\":\"" + kSha.toLatin1() + "\"}}";
    QByteArray v2NoMedia = body;
    v2NoMedia.replace("\"version\":1", "\"version\":2");
    // Has to repeat the payload's text for its single entry exactly. Otherwise the replacements
    // below would find nothing, and the unchanged body would decode without an error.
    const QByteArray original = "{\"suffix\":\"\",\"length\":10,\"sha256\":\"" + kSha.toLatin1() + "\"}";
    QByteArray four = body;
    four.replace(original, original + ",{\"suffix\":\"-wal\",\"length\":1,\"sha256\":\"" + kSha.toLatin1()
                               + "\"},{\"suffix\":\"-shm\",\"length\":1,\"sha256\":\"" + kSha.toLatin1()
                               + "\"},{\"suffix\":\"-x\",\"length\":1,\"sha256\":\"" + kSha.toLatin1() + "\"}");
    QByteArray journalSuffix = body;
    journalSuffix.replace(original, original + ",{\"suffix\":\"-journal\",\"length\":1,\"sha256\":\"" + kSha.toLatin1() + "\"}");
    QByteArray emptyDb = body;
    // Length 0 is refused for the database entry, though a -wal may have it, as the prepare test
    // shows.
    emptyDb.replace("\"length\":10", "\"length\":0");
    const QString elsewhere = dir.path() + QStringLiteral("/other/clinic_local.db");

    struct Case {
        const char* name;
        QByteArray file;
        QByteArray key;
        QString path;
        const char* code;
    };
    // Unsealed cases reuse the good file with a wrong key or path, or break the envelope itself.
    // Adding a third member by replacing "}" works because base64 contains no brace, so the
    // envelope's own is the one replaced. The 8,193 blanks are one byte over the size limit.
    const Case cases[] = {
        {"flipped body byte", flipped, kKey, db, "restore_record_authentication"},
        {"other key", good, QByteArray("another database key"), db, "restore_record_authentication"},
        {"empty key", good, QByteArray(), db, "restore_record_key"},
        {"moved beside another path", good, kKey, elsewhere, "restore_record_binding"},
        {"space after a colon", sealedBody(spaced), kKey, db, "restore_record_binding"},
        {"reordered members", sealedBody(reordered), kKey, db, "restore_record_binding"},
        {"version 1 with media", sealedBody(withMedia), kKey, db, "restore_record_schema"},
        {"version 2 without media", sealedBody(v2NoMedia), kKey, db, "restore_record_schema"},
        {"four originals", sealedBody(four), kKey, db, "restore_record_files"},
        {"a -journal original", sealedBody(journalSuffix), kKey, db, "restore_record_file"},
        {"an empty database original", sealedBody(emptyDb), kKey, db, "restore_record_file"},
        {"not an envelope", QByteArray("[1,2]"), kKey, db, "restore_record_envelope"},
        {"a third member", QByteArray(good).replace("}", ",\"x\":\"\"}"), kKey, db, "restore_record_envelope"},
        {"empty", QByteArray(), kKey, db, "restore_record_size"},
        {"too long", QByteArray(8193, ' '), kKey, db, "restore_record_size"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeOf([&] { (void)ClinicRestoreRecoveryRecord::decode(c.file, c.key, c.path); }), c.code) << c.name;
    // Letter case and redundant separators name the same database.
    EXPECT_EQ(ClinicRestoreRecoveryRecord::pathDigest(db),
              ClinicRestoreRecoveryRecord::pathDigest(dir.path().toUpper().replace(QStringLiteral("/"), QStringLiteral("//"))
                                                      + QStringLiteral("/./CLINIC_LOCAL.DB")));
    EXPECT_EQ(codeOf([] { (void)ClinicRestoreRecoveryRecord::pathDigest(QStringLiteral("relative.db")); }),
              "restore_record_path");
}

TEST_F(RestoreJournal, RecordFilesAreReadRegularAndBounded)
{
    const QString file = dir.path() + QStringLiteral("/record");
    // Holds the plain encoding; the blanks are added at each write, so the last write below stores
    // a record of ordinary length.
    QByteArray padded = record().encode(kKey);
    writeFile(file, padded + QByteArray(8192 - padded.size(), ' '));  // exactly 8,192 bytes: JSON allows the blanks
    EXPECT_EQ(ClinicRestoreRecoveryRecord::read(file, kKey, db).operation(), record().operation());
    writeFile(file, padded + QByteArray(8193 - padded.size(), ' '));
    EXPECT_EQ(codeOf([&] { (void)ClinicRestoreRecoveryRecord::read(file, kKey, db); }), "restore_record_size");
    writeFile(file, padded);
    // The link leads to a record that is readable again, so the refusal is about the path being a
    // link, not about the content.
    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_EQ(::symlink(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(codeOf([&] { (void)ClinicRestoreRecoveryRecord::read(link, kKey, db); }), "restore_record_file_type");
    EXPECT_EQ(codeOf([&] { (void)ClinicRestoreRecoveryRecord::read(dir.path() + "/absent", kKey, db); }),
              "restore_record_file_type");
}

TEST_F(RestoreJournal, PrepareKeepsVerifiedCopiesAndRefusesASecondJournal)
{
    writeFile(db + QStringLiteral("-wal"), QByteArray());  // a zero-length -wal is kept with length 0
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecovery::prepare(kKey, db);
    ASSERT_EQ(pending.originals().size(), 2);
    EXPECT_EQ(pending.originals()[1].suffix, QStringLiteral("-wal"));
    EXPECT_EQ(pending.originals()[1].length, 0);
    EXPECT_EQ(bytesOf(ClinicRestoreRecovery::originalPath(db, pending.operation(), QString())), bytesOf(db));
    // Comparing the encodings compares the whole record at once, including the operation that
    // names the kept copies.
    EXPECT_EQ(ClinicRestoreRecoveryRecord::read(ClinicRestoreRecovery::pendingPath(db), kKey, db).encode(kKey),
              pending.encode(kKey));
    // A refused second prepare must leave this file alone: a new operation in it would cut the
    // link to the copies already kept.
    const QByteArray before = bytesOf(ClinicRestoreRecovery::pendingPath(db));
    EXPECT_EQ(codeOf([&] { (void)ClinicRestoreRecovery::prepare(kKey, db); }), "restore_recovery_pending");
    EXPECT_EQ(bytesOf(ClinicRestoreRecovery::pendingPath(db)), before);

    // The validation answers only while active, and only for its own record.
    ClinicRestoreJournalValidation own(pending);
    SecureBuffer key(kKey);
    EXPECT_NO_THROW(own.assertPending(key, db));
    ClinicRestoreJournalValidation other(record());
    EXPECT_EQ(codeOf([&] { other.assertPending(key, db); }), "restore_validation_operation_mismatch");
    // Switching the validation off is enough to end it, although the pending record is still on
    // disk.
    own.setActive(false);
    EXPECT_EQ(codeOf([&] { own.assertPending(key, db); }), "restore_validation_expired");

    QTemporaryDir other2;
    const QString empty = other2.path() + QStringLiteral("/clinic_local.db");
    writeFile(empty, QByteArray());
    // The folder listing that follows includes hidden names, so it shows that the refused
    // preparation left neither a copy nor a record behind.
    EXPECT_EQ(codeOf([&] { (void)ClinicRestoreRecovery::prepare(kKey, empty); }), "restore_original_size");
    EXPECT_EQ(QDir(other2.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("clinic_local.db")});
}

TEST_F(RestoreJournal, RollbackPutsTheKeptFilesBackAndCanBeRepeated)
{
    const QByteArray live = bytesOf(db);
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecovery::prepare(kKey, db);
    // The swap: the replacement took the live name and brought a -wal the original never had.
    writeFile(db, QByteArray(1000, 'R'));
    writeFile(db + QStringLiteral("-wal"), QByteArray(10, 'W'));
    // Tried before the proper rollback, to show that a mismatch leaves the journal usable for the
    // call that follows.
    const ClinicRestoreRecoveryRecord stranger = record();
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::rollbackPending(kKey, db, &stranger); }),
              "restore_recovery_operation_mismatch");
    EXPECT_TRUE(ClinicRestoreRecovery::rollbackPending(kKey, db, &pending));
    EXPECT_EQ(bytesOf(db), live);
    // The pending record lists no -wal, so the rollback deletes the one the replacement brought.
    // Left there, it would sit beside a database it does not belong to.
    EXPECT_FALSE(QFile::exists(db + QStringLiteral("-wal")));
    EXPECT_FALSE(QFile::exists(ClinicRestoreRecovery::pendingPath(db)));
    // Without an expected record, a missing journal just means there is nothing to do. A caller
    // that names a record gets an error instead.
    EXPECT_FALSE(ClinicRestoreRecovery::rollbackPending(kKey, db));
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::rollbackPending(kKey, db, &pending); }),
              "restore_recovery_record_missing");
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::markCommitted(kKey, db, pending); }), "restore_record_file_type");
}

TEST_F(RestoreJournal, AChangedKeptCopyStopsTheRollbackBeforeAnyLiveFileIsTouched)
{
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecovery::prepare(kKey, db);
    const QString kept = ClinicRestoreRecovery::originalPath(db, pending.operation(), QString());
    QByteArray bytes = bytesOf(kept);
    // The length stays at 40,000 and one byte goes from 'L' to 'X', so a length check alone would
    // not notice.
    bytes[100] = 'X';
    writeFile(kept, bytes);
    writeFile(db, QByteArray(1000, 'R'));
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::rollbackPending(kKey, db); }), "restore_recovery_original_invalid");
    EXPECT_EQ(bytesOf(db), QByteArray(1000, 'R'));
    EXPECT_TRUE(QFile::exists(ClinicRestoreRecovery::pendingPath(db)));
}

TEST_F(RestoreJournal, ACommittedRestoreIsFinishedAndAForeignMarkerRefused)
{
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecovery::prepare(kKey, db);
    writeFile(db, QByteArray(1000, 'R'));
    ClinicRestoreRecovery::markCommitted(kKey, db, pending);
    ClinicRestoreRecovery::markCommitted(kKey, db, pending);  // a repeated commit succeeds
    // False does not mean that nothing happened: the marker makes this call clear the journal and
    // keep the replacement. True is returned when originals are put back.
    EXPECT_FALSE(ClinicRestoreRecovery::rollbackPending(kKey, db, &pending));
    EXPECT_EQ(bytesOf(db), QByteArray(1000, 'R'));
    EXPECT_FALSE(QFile::exists(ClinicRestoreRecovery::pendingPath(db)));

    // A marker that belongs to another restore (same operation name, other originals).
    const ClinicRestoreRecoveryRecord next = ClinicRestoreRecovery::prepare(kKey, db);
    // The database kept for next is 1,000 bytes long, while this marker claims 7. Its operation
    // and live digest agree, so the list of originals is what gives it away.
    const ClinicRestoreRecoveryRecord foreign(next.operation(), next.live(), {{QString(), 7, kSha}}, true);
    writeFile(ClinicRestoreRecovery::commitPath(db, next.operation()), foreign.encode(kKey));
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::rollbackPending(kKey, db); }), "restore_recovery_commit_mismatch");
    EXPECT_TRUE(QFile::exists(ClinicRestoreRecovery::pendingPath(db)));
    // Repeating the same commit succeeds, but a marker that differs is reported.
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::markCommitted(kKey, db, next); }), "restore_recovery_commit_mismatch");
}

TEST(ClinicFileDigest, TheCopyOfAnEmptyFileHashesTheEmptyInput)
{
    QTemporaryDir dir;
    const QString from = dir.path() + QStringLiteral("/empty");
    writeFile(from, QByteArray());
    const auto copied = ClinicFileDigest::copyWithSha256(dir.path() + QStringLiteral("/copy"), from);
    EXPECT_EQ(copied.bytes, 0);
    EXPECT_EQ(copied.sha256, ByteCodecs::hexEncode(CryptoPrimitives::sha256(QByteArray())));
    // 3 * 1,048,576 + 17 = 3,145,745 is odd, so reading in blocks of any even size ends with a
    // partial block.
    const QByteArray data(3 * 1024 * 1024 + 17, 'z');
    writeFile(from, data);
    EXPECT_EQ(ClinicFileDigest::sha256File(from).sha256, ByteCodecs::hexEncode(CryptoPrimitives::sha256(data)));
}
