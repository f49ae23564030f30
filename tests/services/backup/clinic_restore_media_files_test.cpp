/*
 * Drives the media side of the restore journal over a small data root and a staging folder of
 * replacements. Preparation pulls candidates from a one-pass source, keeps the originals, links
 * the replacements and binds an encrypted inventory into the record; publication then writes the
 * targets, and a commit or a rollback settles the journal. Snapshots of path and SHA-256 taken
 * before and after each step show whether media changed. Other tests feed in bad candidates,
 * altered files and a damaged inventory, and the last one kills a child process at chosen steps
 * and settles the journal from the parent.
 */
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_file_digest.h"
#include "services/backup/clinic_restore_media_entry.h"
#include "services/backup/clinic_restore_media_files.h"
#include "services/backup/clinic_restore_media_inventory.h"
#include "services/backup/clinic_restore_recovery.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/test_child_process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

// The media half of a full-archive restore's journal: retained originals, prepared replacements
// and the encrypted inventory; installing them; putting them back.
namespace {
const QByteArray kKey("6c1f0e2a-9b4d-4c7e-8a3f-5d2e1b0c9a87");

// Creates missing parent folders too, so tests can delete the media tree or the whole root and
// build it again with this call alone.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A missing file gives "<absent>" rather than an empty array, because an empty file is a
// legitimate replacement here.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

template <class F>
QString codeOf(F&& f)
{
    try {
        f();
    } catch (const HalvyraError& e) {
        // This handler has to come before the general one, since the first match wins. Other
        // standard exceptions keep their text behind "std:", which the duplicate cases search for
        // the constraint's name.
        return e.code();
    } catch (const std::exception& e) {
        return QStringLiteral("std:") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("<none>");
}

// Every file below a folder (relative path -> SHA-256), hidden ones included.
std::map<QString, QString> tree(const QString& folder)
{
    std::map<QString, QString> out;
    // Linked folders are not entered without the FollowSymlinks flag. That matters where a test
    // puts a link to the folder above the root inside the media tree. Empty folders do not appear
    // in the result, as only files are listed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out[QDir(folder).relativeFilePath(path)] =
            QString::fromLatin1(QCryptographicHash::hash(bytesOf(path), QCryptographicHash::Sha256).toHex());
    }
    return out;
}

ClinicRestoreMediaCandidates listOf(const std::vector<ClinicRestoreMediaCandidate>& list)
{
    // The position sits behind a shared pointer, so copies of the callable advance together. Once
    // the list is used up, every further call returns nullopt, which is why each prepare gets a
    // source of its own.
    auto at = std::make_shared<size_t>(0);
    return [list, at]() -> std::optional<ClinicRestoreMediaCandidate> {
        if (*at >= list.size())
            return std::nullopt;
        return list[(*at)++];
    };
}

// A data root with a clinic database, three media files, and a staging folder with the
// replacements an archive would bring: one over an existing photo, one new scan, one empty
// signature, and one over an existing file of another patient.
class RestoreMediaFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = QDir(dir.path()).filePath(QStringLiteral("root"));
        staging = QDir(dir.path()).filePath(QStringLiteral("staging"));
        db = root + QStringLiteral("/clinic_local.db");
        writeFile(db, QByteArray(20'000, 'D'));
        writeFile(root + QStringLiteral("/media/P1/images/photo.jpg"), QByteArray(70'000, 'o'));
        writeFile(root + QStringLiteral("/media/P2/docs/consent.pdf"), QByteArray("old consent"));
        writeFile(root + QStringLiteral("/media/P9/images/untouched.jpg"), QByteArray("not in the archive"));
        writeFile(staging + QStringLiteral("/0.part"), QByteArray(1'500'000, 'n'));  // more than one chunk
        writeFile(staging + QStringLiteral("/1.part"), QByteArray("new scan"));
        writeFile(staging + QStringLiteral("/2.part"), QByteArray());
        writeFile(staging + QStringLiteral("/3.part"), QByteArray("new consent"));
        // Taken after all the writes, so it holds the database and the three media files. Staging
        // lies outside the root and never shows up in a snapshot.
        before = tree(root);
    }
    // The position in this list is the ordinal used for kept and prepared files and for observer
    // steps: 0 is the photo, 1 the scan, 2 the signature and 3 the consent.
    std::vector<ClinicRestoreMediaCandidate> candidates() const
    {
        return {{staging + QStringLiteral("/0.part"), QStringLiteral("media/P1/images/photo.jpg")},
                {staging + QStringLiteral("/1.part"), QStringLiteral("media/P4/scans/2024/scan.pdf")},
                {staging + QStringLiteral("/2.part"), QStringLiteral("media/P5/signatures/sign.png")},
                {staging + QStringLiteral("/3.part"), QStringLiteral("media/P2/docs/consent.pdf")}};
    }
    // Starts from the snapshot, so the P9 file, which no candidate names, is expected unchanged.
    // The hashes are read from staging at the time of the call, so the staged files must still
    // hold their replacement bytes.
    std::map<QString, QString> afterSet() const
    {
        std::map<QString, QString> want = before;
        const auto hashOf = [&](const char* part) {
            return QString::fromLatin1(
                QCryptographicHash::hash(bytesOf(staging + QLatin1Char('/') + QLatin1String(part)),
                                         QCryptographicHash::Sha256)
                    .toHex());
        };
        want[QStringLiteral("media/P1/images/photo.jpg")] = hashOf("0.part");
        want[QStringLiteral("media/P4/scans/2024/scan.pdf")] = hashOf("1.part");
        want[QStringLiteral("media/P5/signatures/sign.png")] = hashOf("2.part");
        want[QStringLiteral("media/P2/docs/consent.pdf")] = hashOf("3.part");
        return want;
    }
    // The media files only (the journal's own files left out).
    static std::map<QString, QString> media(const std::map<QString, QString>& all)
    {
        std::map<QString, QString> out;
        for (const auto& [path, hash] : all)
            if (path.startsWith(QLatin1String("media/")))
                out[path] = hash;
        return out;
    }
    QString retained(const QString& op) const { return ClinicRestoreRecovery::retainedMediaDirectory(db, op); }
    QString prepared(const QString& op) const { return ClinicRestoreRecovery::preparedMediaDirectory(db, op); }

    // Declared first and therefore destroyed last: the folder is removed only after the factory is
    // gone.
    QTemporaryDir dir;
    QString root;
    QString staging;
    QString db;
    std::map<QString, QString> before;
    DatabaseFactory factory;
};
}  // namespace

TEST_F(RestoreMediaFiles, PreparedMediaAreBoundIntoTheRecordInstalledAndPutBackByTheRollback)
{
    const ClinicRestoreMediaCandidates source = listOf(candidates());
    const ClinicRestoreRecoveryRecord record = ClinicRestoreRecovery::prepare(kKey, db, &source, &factory);
    ASSERT_TRUE(record.media());
    EXPECT_EQ(record.media()->entries, 4);
    // Version 2 is the form of the record that carries media; the journal tests show that version
    // 1 with media and version 2 without are both refused.
    EXPECT_TRUE(record.payload().startsWith("{\"version\":2,"));
    EXPECT_EQ(media(tree(root)), media(before)) << "preparing touches no target";

    // The side file is encrypted under the derived raw key, never the database key text itself.
    const QString side = ClinicRestoreRecovery::mediaInventoryPath(db, record.operation());
    // An unencrypted SQLite file begins with these 16 bytes. The explicit length keeps the final
    // zero byte in the comparison.
    EXPECT_NE(bytesOf(side).left(16), QByteArray("SQLite format 3\0", 16));
    {
        DatabaseOpenOptions o;
        o.key = SecureBuffer(kKey);
        o.singleInstance = false;
        o.readOnly = true;
        // Opening and querying share one expression, as either of them may be what rejects the
        // key.
        EXPECT_ANY_THROW(factory.open(side, std::move(o))->queryValue(QStringLiteral("SELECT count(*) FROM media")));
    }
    const auto inventory = ClinicRestoreMediaInventory::reopen(kKey, *record.media(), factory, side);
    std::vector<ClinicRestoreMediaEntry> entries;
    inventory->forEachEntry(kKey, factory, [&](qint64, const ClinicRestoreMediaEntry& e) { entries.push_back(e); });
    ASSERT_EQ(entries.size(), 4u);
    // The 70,000 bytes are the old photo, not its replacement of 1,500,000. Entry 1 had no file at
    // its target, so it has no original and no retained file under its ordinal. Entry 2 shows that
    // a replacement of length 0 is accepted.
    EXPECT_EQ(entries[0].originalLength, 70'000);
    EXPECT_FALSE(entries[1].hasOriginal());
    EXPECT_EQ(entries[2].replacementLength, 0);
    EXPECT_EQ(bytesOf(ClinicRestoreMediaFiles::retainedFile(retained(record.operation()), 0)), QByteArray(70'000, 'o'));
    EXPECT_FALSE(QFile::exists(ClinicRestoreMediaFiles::retainedFile(retained(record.operation()), 1)));
    EXPECT_EQ(bytesOf(ClinicRestoreMediaFiles::preparedFile(prepared(record.operation()), 3)), "new consent");
    // A replacement is the candidate's own staged file under a second name; a retained original
    // is a copy of its own, since publication writes over the target in place.
    const auto inode = [](const QString& path) {
        // Two names in one file system with the same inode number are the same file, which tells a
        // hard link from a copy with equal bytes.
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    for (qint64 n = 0; n < 4; ++n)
        EXPECT_EQ(inode(ClinicRestoreMediaFiles::preparedFile(prepared(record.operation()), n)),
                  inode(candidates()[size_t(n)].encryptedFile))
            << n;
    EXPECT_NE(inode(ClinicRestoreMediaFiles::retainedFile(retained(record.operation()), 0)),
              inode(root + QStringLiteral("/media/P1/images/photo.jpg")));
    // No working inventory is left under the data root.
    for (const QString& name : QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(name.startsWith(ClinicRestoreMediaInventory::kWorkingPrefix)) << name.toStdString();

    // The targets now hold the replacements, but the journal is still pending, so the rollback
    // below can undo all of it.
    ClinicRestoreRecovery::publishPreparedMedia(kKey, db, &factory, record);
    EXPECT_EQ(media(tree(root)), media(afterSet()));

    // A failed restore: the journal puts every original back and removes what it added.
    EXPECT_TRUE(ClinicRestoreRecovery::rollbackPending(kKey, db, &record, [&] { return &factory; }));
    EXPECT_EQ(media(tree(root)), media(before));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/media/P4/scans/2024/scan.pdf")));
    // The database was not swapped in this test, so the rollback has to leave it with the bytes it
    // had from the start.
    EXPECT_EQ(bytesOf(db), QByteArray(20'000, 'D'));
    EXPECT_FALSE(QFileInfo::exists(ClinicRestoreRecovery::pendingPath(db)));
}

TEST_F(RestoreMediaFiles, ACommittedRestoreKeepsItsMediaAndPublicationEndsAtTheCommit)
{
    const ClinicRestoreMediaCandidates source = listOf(candidates());
    const ClinicRestoreRecoveryRecord record = ClinicRestoreRecovery::prepare(kKey, db, &source, &factory);
    // Media need the factory wherever the journal is read.
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::publishPreparedMedia(kKey, db, nullptr, record); }),
              QStringLiteral("restore_recovery_media_unavailable"));
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::markCommitted(kKey, db, record, &factory); }),
              QStringLiteral("restore_media_file_invalid"))
        << "nothing is committed before every target holds its replacement";
    ClinicRestoreRecovery::publishPreparedMedia(kKey, db, &factory, record);
    ClinicRestoreRecovery::markCommitted(kKey, db, record, &factory);
    // The same call with the same record worked just before the commit. Once the marker exists,
    // publication is closed.
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::publishPreparedMedia(kKey, db, &factory, record); }),
              QStringLiteral("restore_recovery_publication_unavailable"));
    // A committed journal with media still needs the factory to be finished. The refused call
    // leaves the journal in place, and the next one, which supplies the factory, completes it.
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::rollbackPending(kKey, db, &record); }),
              QStringLiteral("restore_recovery_media_unavailable"));
    EXPECT_FALSE(ClinicRestoreRecovery::rollbackPending(kKey, db, &record, [&] { return &factory; }));
    EXPECT_EQ(media(tree(root)), media(afterSet()));
}

TEST_F(RestoreMediaFiles, ATargetChangedAfterPreparationStopsPublicationBeforeAnyFileIsReplaced)
{
    struct Row {
        const char* name;
        std::function<void(const QString& root)> change;
        const char* code;
    };
    // Each row breaks a different expectation recorded at preparation: the content of an existing
    // target, the absence of a new one, and the target being a plain file. In the first row the
    // changed file has ordinal 3, so an install that checked targets one by one would already have
    // replaced the photo at 0.
    const Row rows[] = {
        {"existing target edited",
         [](const QString& r) { writeFile(r + QStringLiteral("/media/P2/docs/consent.pdf"), "edited"); },
         "restore_media_file_invalid"},
        {"target that was absent now exists",
         [](const QString& r) { writeFile(r + QStringLiteral("/media/P4/scans/2024/scan.pdf"), "x"); },
         "restore_media_absent_original"},
        {"target turned into a folder",
         [](const QString& r) {
             QFile::remove(r + QStringLiteral("/media/P1/images/photo.jpg"));
             QDir().mkpath(r + QStringLiteral("/media/P1/images/photo.jpg"));
         },
         "restore_media_target_type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ClinicRestoreMediaCandidates source = listOf(candidates());
        const ClinicRestoreRecoveryRecord record = ClinicRestoreRecovery::prepare(kKey, db, &source, &factory);
        row.change(root);
        // Taken after the change, so the comparison below covers the altered target as well as the
        // ones the row left alone.
        const auto changed = media(tree(root));
        EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::publishPreparedMedia(kKey, db, &factory, record); }),
                  QString::fromLatin1(row.code));
        EXPECT_EQ(media(tree(root)), changed) << "no file was replaced";
        // Put the fixture back for the next row, then settle the journal.
        QDir(root + QStringLiteral("/media")).removeRecursively();
        // The snapshot stores hashes, not contents, so the bytes are chosen again by file name.
        // The comparison at the end of the row confirms they match the fixture.
        for (const auto& [path, hash] : before)
            if (path.startsWith(QLatin1String("media/")))
                writeFile(root + QLatin1Char('/') + path,
                          path.endsWith(QLatin1String("photo.jpg"))     ? QByteArray(70'000, 'o')
                          : path.endsWith(QLatin1String("consent.pdf")) ? QByteArray("old consent")
                                                                        : QByteArray("not in the archive"));
        // Besides checking the rollback, this clears the pending record. Left in place, it would
        // make the next row's prepare fail, since a second journal is refused.
        EXPECT_TRUE(ClinicRestoreRecovery::rollbackPending(kKey, db, &record, [&] { return &factory; }));
        EXPECT_EQ(media(tree(root)), media(before));
    }
}

// The install tests each prepared replacement on the bytes it copies: one changed after the
// first pass (here once the first file is installed) fails its copy, before the target is opened
// when its length differs, and the rollback puts back what every target held.
TEST_F(RestoreMediaFiles, AReplacementChangedDuringTheInstallFailsItsCopyAndIsRolledBack)
{
    struct Row {
        const char* name;
        QByteArray replacement;  // what the last prepared file (the consent) is changed to
        // Whether the consent at the target still has its old text after the failed publication.
        bool targetUntouched;
    };
    // "NEW consent" has 11 bytes like "new consent", so the length agrees and the difference shows
    // only in the hash of the copied bytes, when the target has already been written. "a longer
    // consent" has 16 and is refused while the target is still whole.
    const Row rows[] = {
        {"same length, other bytes", QByteArray("NEW consent"), false},
        {"other length", QByteArray("a longer consent"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The prepared file is a second name for this staged one, so the previous row's edit in
        // place changed it too. It needs its proper text before the next preparation.
        writeFile(staging + QStringLiteral("/3.part"), QByteArray("new consent"));
        const ClinicRestoreMediaCandidates source = listOf(candidates());
        const ClinicRestoreRecoveryRecord record = ClinicRestoreRecovery::prepare(kKey, db, &source, &factory);
        const QString replacement = ClinicRestoreMediaFiles::preparedFile(prepared(record.operation()), 3);
        // The observer is set through a static call and holds references to this row's locals. It
        // is cleared right after the publication, before they go out of scope and before the
        // rollback runs.
        ClinicRestoreRecovery::setStepObserver([&](ClinicRestoreRecovery::Step step, qint64) {
            // Once the first pass has proved every replacement and before any target is written
            // (the targets are then written several at a time).
            if (step == ClinicRestoreRecovery::Step::mediaReplacementsProved) {
                QFile f(replacement);  // the same file in place, as an edit would leave it
                ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
                f.write(row.replacement);
            }
        });
        EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::publishPreparedMedia(kKey, db, &factory, record); }),
                  QStringLiteral("restore_media_file_invalid"));
        ClinicRestoreRecovery::setStepObserver({});
        EXPECT_EQ(bytesOf(root + QStringLiteral("/media/P2/docs/consent.pdf")) == "old consent", row.targetUntouched);
        // The rollback works from the retained originals, so the altered replacement does not
        // affect it.
        EXPECT_TRUE(ClinicRestoreRecovery::rollbackPending(kKey, db, &record, [&] { return &factory; }));
        EXPECT_EQ(media(tree(root)), media(before));
    }
}

// Candidates the preparation refuses; each leaves the live clinic byte-identical, no pending
// record and none of the preparation's folders.
TEST_F(RestoreMediaFiles, BadCandidatesAreRefusedAndLeaveTheClinicAsItWas)
{
    QDir().mkpath(root + QStringLiteral("/media/P6"));
    // The link leads to the folder above the root. A target below it has ordinary-looking segments
    // but would be written outside the clinic's data.
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path()).constData(),
                        QFile::encodeName(root + QStringLiteral("/media/P6/link")).constData()),
              0);
    before = tree(root);
    const QString part = staging + QStringLiteral("/1.part");
    const QString photo = QStringLiteral("media/P1/images/photo.jpg");
    struct Row {
        const char* name;
        std::vector<ClinicRestoreMediaCandidate> list;
        const char* code;
    };
    // Some rows are refused for the text of the path, others for what is found on disk at the
    // target or the source. The last two give two spellings of one target: Photo.JPG folds to
    // photo.jpg, and the single character U+FB01 is the compatibility form of the letters f and i,
    // so both names come out as file.jpg. "sql" is a label for this table, not an exact code.
    const Row rows[] = {
        {"a one-segment path", {{part, QStringLiteral("photo.jpg")}}, "restore_media_protected_target"},
        {"the database's name", {{part, QStringLiteral("media/clinic_local.db")}}, "restore_media_protected_target"},
        {"a database side file, other case", {{part, QStringLiteral("x/CLINIC_LOCAL.DB-wal")}},
         "restore_media_protected_target"},
        {"the drug catalogue", {{part, QStringLiteral("Drug_catalog/drugs.sqlite")}}, "restore_media_protected_target"},
        {"a path that climbs out", {{part, QStringLiteral("media/../../outside.jpg")}}, "restore_media_entry"},
        {"an absolute path", {{part, QStringLiteral("/etc/passwd")}}, "restore_media_entry"},
        {"through a link", {{part, QStringLiteral("media/P6/link/escaped.jpg")}}, "restore_media_target_type"},
        {"a folder as target", {{part, QStringLiteral("media/P1/images")}}, "restore_media_target_type"},
        {"a missing source", {{staging + QStringLiteral("/missing.part"), photo}}, "restore_media_source_type"},
        {"a folder as source", {{staging, photo}}, "restore_media_source_type"},
        {"a case-folded duplicate", {{part, photo}, {part, QStringLiteral("media/p1/IMAGES/Photo.JPG")}}, "sql"},
        {"a compatibility-form duplicate",
         {{part, QStringLiteral("media/P7/") + QChar(0xFB01) + QStringLiteral("le.jpg")},
          {part, QStringLiteral("media/P7/file.jpg")}},
         "sql"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ClinicRestoreMediaCandidates source = listOf(row.list);
        const QString code = codeOf([&] { ClinicRestoreRecovery::prepare(kKey, db, &source, &factory); });
        // Duplicates are stopped by a uniqueness constraint in the inventory's database. The
        // wording of that error is not fixed here, so either the constraint's name or a code
        // starting with "sql" will do.
        if (QLatin1String(row.code) == QLatin1String("sql"))
            EXPECT_TRUE(code.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive) || code.startsWith(QLatin1String("sql")))
                << code.toStdString();
        else
            EXPECT_EQ(code, QString::fromLatin1(row.code));
        EXPECT_EQ(tree(root), before) << "every file as it was, and nothing left behind";
        // The snapshot lists files only, so an empty folder left by the preparation would escape
        // it. This pass over the top level, hidden names included, catches one.
        for (const QString& name : QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            EXPECT_TRUE(name == QLatin1String("clinic_local.db") || name == QLatin1String("media")) << name.toStdString();
    }
}

TEST_F(RestoreMediaFiles, PreparationRefusesALeftoverOfTheSameOperationAndAnUnsafeRoot)
{
    // The operation is chosen here so that its folder can exist beforehand. For the same reason
    // the media preparation is called directly, without the journal's own prepare in front of it.
    const QString op = QStringLiteral("0b7c4c1e-3d52-4d7a-9b8e-2f6a1c9d0e11");
    QDir().mkpath(prepared(op));
    EXPECT_EQ(codeOf([&] {
                  ClinicRestoreMediaFiles::prepare(listOf(candidates()), kKey, factory, root, prepared(op), retained(op));
              }),
              QStringLiteral("restore_media_preparation_exists"));
    EXPECT_TRUE(QFileInfo(prepared(op)).isDir()) << "a leftover is not this call's to remove";
    // The refusal comes without a retained folder being created for the operation.
    EXPECT_FALSE(QFileInfo::exists(retained(op)));

    const QString linked = dir.path() + QStringLiteral("/linked-root");
    // The linked root leads to the same, perfectly usable folder, so being a link is the only
    // thing wrong with it.
    ASSERT_EQ(::symlink(QFile::encodeName(root).constData(), QFile::encodeName(linked).constData()), 0);
    EXPECT_EQ(codeOf([&] {
                  ClinicRestoreMediaFiles::prepare(listOf(candidates()), kKey, factory, linked, linked + "/p", linked + "/r");
              }),
              QStringLiteral("restore_media_root"));
    EXPECT_EQ(codeOf([&] { ClinicRestoreMediaInventory::_key(QByteArrayView()); }), QStringLiteral("restore_media_key"));
}

TEST_F(RestoreMediaFiles, TheInventoryRefusesTamperingAndMoreThanItsLimit)
{
    const ClinicRestoreMediaCandidates source = listOf(candidates());
    const ClinicRestoreRecoveryRecord record = ClinicRestoreRecovery::prepare(kKey, db, &source, &factory);
    const QString side = ClinicRestoreRecovery::mediaInventoryPath(db, record.operation());
    const auto inventory = ClinicRestoreMediaInventory::reopen(kKey, *record.media(), factory, side);
    // The entry count and the hash are right and only the length is 0, so a matching hash does not
    // make up for a wrong length.
    EXPECT_EQ(codeOf([&] { ClinicRestoreMediaInventory::reopen(kKey, {0, 4, record.media()->sha256}, factory, side); }),
              QStringLiteral("restore_media_inventory_binding"));
    // An inventory obtained through reopen belongs to the journal, so it may be read but not
    // disposed of through this object.
    EXPECT_EQ(codeOf([&] { inventory->disposeUnpublished(); }), QStringLiteral("restore_media_inventory_not_owned"));
    // The inner read starts from the outer one's callback. Its error passes out through the outer
    // call, which shows that one inventory object does not allow nested reads.
    EXPECT_EQ(codeOf([&] {
                  inventory->forEachEntry(kKey, factory, [&](qint64, const ClinicRestoreMediaEntry&) {
                      inventory->forEachEntry(kKey, factory, [](qint64, const ClinicRestoreMediaEntry&) {});
                  });
              }),
              QStringLiteral("restore_media_inventory_unavailable"));
    // A side file bound to fewer entries than it holds.
    EXPECT_EQ(codeOf([&] {
                  ClinicRestoreMediaInventory::reopen(kKey, {record.media()->length, 3, record.media()->sha256}, factory,
                                                      side);
              }),
              QStringLiteral("restore_media_inventory_order"));
    // One byte changed: every later read fails, and the rollback touches nothing.
    QByteArray bytes = bytesOf(side);
    // Flipping the lowest bit always gives a different byte, and the length stays the same.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    // Makes sure the owner may write to the side file, since the helper has to open it for
    // writing.
    ASSERT_EQ(::chmod(QFile::encodeName(side).constData(), 0600), 0);
    writeFile(side, bytes);
    // The object was opened while the file was still intact, so the check is repeated at reading
    // time and not only on reopening.
    EXPECT_EQ(codeOf([&] { inventory->forEachEntry(kKey, factory, [](qint64, const ClinicRestoreMediaEntry&) {}); }),
              QStringLiteral("restore_media_inventory_changed"));
    EXPECT_EQ(codeOf([&] { ClinicRestoreRecovery::rollbackPending(kKey, db, &record, [&] { return &factory; }); }),
              QStringLiteral("restore_media_inventory_changed"));
    // Nothing had been published, so the targets still hold their originals, and the failed
    // rollback must not have touched them.
    EXPECT_EQ(media(tree(root)), media(before));

    // 99,999 entries at most (ordinals 0 to 99,998).
    qint64 made = 0;
    const QString code = codeOf([&] {
        ClinicRestoreMediaInventory::create(
            kKey,
            [&]() -> std::optional<ClinicRestoreMediaEntry> {
                ClinicRestoreMediaEntry e;
                // Numbering the paths keeps them distinct, so the uniqueness rule does not stop
                // the run before the limit does.
                e.path = QStringLiteral("media/P/%1.jpg").arg(made++);
                e.replacementHash = QString(64, QLatin1Char('0'));
                return e;
            },
            factory, root);
    });
    EXPECT_EQ(code, QStringLiteral("restore_media_limit"));
    EXPECT_EQ(made, 100'000);
    for (const QString& name : QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(name.startsWith(ClinicRestoreMediaInventory::kWorkingPrefix));
}

TEST(RestoreMediaEntry, TheEntryJsonIsStrict)
{
    ClinicRestoreMediaEntry e{QStringLiteral("media/P1/a.jpg"), 5, QString(64, QLatin1Char('a')), std::nullopt,
                              std::nullopt};
    // The text is compared exactly, which fixes the order of the members and shows that a missing
    // original is written as two nulls rather than left out.
    EXPECT_EQ(e.toJson(), QByteArray("{\"path\":\"media/P1/a.jpg\",\"replacementLength\":5,\"replacementHash\":\"")
                              + QByteArray(64, 'a') + "\",\"originalLength\":null,\"originalHash\":null}");
    EXPECT_EQ(ClinicRestoreMediaEntry::fromJson(e.toJson()), e);
    const QByteArray hash(64, 'b');
    struct Row {
        QByteArray json;
        const char* code;
    };
    // Wrong values give "restore_media_entry", while a wrong set or order of members gives the
    // schema code. The value rows are an original length without its hash, a length of
    // 1,099,511,627,777, which is 2^40 + 1, an upper-case hash, and a path with a backslash. The
    // four backslashes in the source are two in the JSON and one in the decoded path.
    const Row rows[] = {
        {"{\"path\":\"media/a.jpg\",\"replacementLength\":1,\"replacementHash\":\"" + hash
             + "\",\"originalLength\":1,\"originalHash\":null}",
         "restore_media_entry"},
        {"{\"path\":\"media/a.jpg\",\"replacementLength\":1099511627777,\"replacementHash\":\"" + hash
             + "\",\"originalLength\":null,\"originalHash\":null}",
         "restore_media_entry"},
        {"{\"path\":\"media/a.jpg\",\"replacementLength\":1,\"replacementHash\":\"" + hash.toUpper()
             + "\",\"originalLength\":null,\"originalHash\":null}",
         "restore_media_entry"},
        {"{\"replacementLength\":1,\"path\":\"media/a.jpg\",\"replacementHash\":\"" + hash
             + "\",\"originalLength\":null,\"originalHash\":null}",
         "restore_media_entry_schema"},
        {"{\"path\":\"media/a.jpg\",\"replacementLength\":1,\"replacementHash\":\"" + hash + "\",\"originalLength\":null}",
         "restore_media_entry_schema"},
        {"{\"path\":\"media\\\\a.jpg\",\"replacementLength\":1,\"replacementHash\":\"" + hash
             + "\",\"originalLength\":null,\"originalHash\":null}",
         "restore_media_entry"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(codeOf([&] { ClinicRestoreMediaEntry::fromJson(row.json); }), QString::fromLatin1(row.code))
            << row.json.toStdString();
}

// A child process runs the media half of a restore and is killed (SIGKILL) at one durable step;
// the parent then settles the journal as the next open does and finds the database and the media
// either both as before or both as the restore left them.
namespace {
// The role is a kind and a number, such as "installed:2", which kills the process once the file
// with ordinal 2 is installed. The staged files are named under the given base folder, with the
// same targets in the same order as the fixture's candidates.
void runMediaChild(const QString& base, const QString& role)
{
    const QString kind = role.section(QLatin1Char(':'), 0, 0);
    const qint64 at = role.section(QLatin1Char(':'), 1).toLongLong();
    ClinicRestoreRecovery::setStepObserver([&](ClinicRestoreRecovery::Step step, qint64 n) {
        using S = ClinicRestoreRecovery::Step;
        // The number counts for kept, prepared, midcopy, installed and rollback. For inventory,
        // pending and committed it is ignored, so their ":0" only completes the format.
        const bool hit = (kind == QLatin1String("kept") && step == S::mediaOriginalKept && n == at)
                         || (kind == QLatin1String("prepared") && step == S::mediaReplacementPrepared && n == at)
                         || (kind == QLatin1String("inventory") && step == S::mediaInventoryPublished)
                         || (kind == QLatin1String("pending") && step == S::pendingPublished)
                         || (kind == QLatin1String("midcopy") && step == S::mediaCopyChunk && n == at)
                         || (kind == QLatin1String("installed") && step == S::mediaInstalled && n == at)
                         || (kind == QLatin1String("committed") && step == S::committed)
                         || (kind == QLatin1String("rollback") && step == S::mediaRolledBack && n == at);
        // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child, and the
        // parent finds just what had reached the file system.
        if (hit)
            TestChildProcess::killSelf();
    });
    const QString root = base + QStringLiteral("/root");
    const QString db = root + QStringLiteral("/clinic_local.db");
    const QString staging = base + QStringLiteral("/staging");
    DatabaseFactory factory;
    const ClinicRestoreMediaCandidates source =
        listOf({{staging + QStringLiteral("/0.part"), QStringLiteral("media/P1/images/photo.jpg")},
                {staging + QStringLiteral("/1.part"), QStringLiteral("media/P4/scans/2024/scan.pdf")},
                {staging + QStringLiteral("/2.part"), QStringLiteral("media/P5/signatures/sign.png")},
                {staging + QStringLiteral("/3.part"), QStringLiteral("media/P2/docs/consent.pdf")}});
    const ClinicRestoreRecoveryRecord record = ClinicRestoreRecovery::prepare(kKey, db, &source, &factory);
    ClinicRestoreRecovery::publishPreparedMedia(kKey, db, &factory, record);
    // For this role the kill comes inside the rollback, so the parent has to finish one that was
    // already under way. The return is reached only if the step never came.
    if (kind == QLatin1String("rollback")) {
        ClinicRestoreRecovery::rollbackPending(kKey, db, &record, [&] { return &factory; });
        return;
    }
    // The database is swapped after all media are installed and before the commit. A kill at any
    // "installed" step therefore leaves the original database in place.
    writeFile(db, QByteArray(30'000, 'R'));  // the swapped-in database
    ClinicRestoreRecovery::note(ClinicRestoreRecovery::Step::replacementMovedIn);
    ClinicRestoreRecovery::markCommitted(kKey, db, record, &factory);
    // Reported by hand, since the swap and the commit are driven from here. By this point the
    // marker has been written, which is why the "committed" row expects the new set.
    ClinicRestoreRecovery::note(ClinicRestoreRecovery::Step::committed);
}
}  // namespace

TEST_F(RestoreMediaFiles, Child)
{
    // An ordinary run has no role and skips this test; only the matrix below starts it with one.
    if (TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "run by the media kill matrix";
    // The child's own fixture sets up another temporary folder, but the work happens in the
    // parent's, passed through the environment, so the parent can inspect the result.
    runMediaChild(qEnvironmentVariable("HALVYRA_MEDIA_KILL_DIR"), TestChildProcess::role());
}

TEST_F(RestoreMediaFiles, AKillAtAnyMediaStepLeavesTheBeforeOrTheAfterSet)
{
    struct Row {
        const char* role;
        bool after;
    };
    // The commit marker alone decides the outcome. "installed:3" has every target replaced and
    // still expects the old set, because nothing was committed. The first rows stop before a
    // pending record exists, so there the live files must simply be unchanged.
    const Row rows[] = {
        {"kept:0", false},      {"kept:3", false},      {"prepared:0", false},  {"prepared:2", false},
        {"inventory:0", false}, {"pending:0", false},   {"midcopy:0", false},   {"installed:0", false},
        {"installed:2", false}, {"installed:3", false}, {"committed:0", true},  {"rollback:0", false},
        {"rollback:3", false},
    };
    const auto beforeMedia = media(before);
    // Computed once for all rows, because staging lies outside the root and survives the removal
    // at the start of each row.
    const auto afterMedia = media(afterSet());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.role);
        // Each row starts from the fixture's clinic.
        QDir(root).removeRecursively();
        writeFile(db, QByteArray(20'000, 'D'));
        writeFile(root + QStringLiteral("/media/P1/images/photo.jpg"), QByteArray(70'000, 'o'));
        writeFile(root + QStringLiteral("/media/P2/docs/consent.pdf"), QByteArray("old consent"));
        writeFile(root + QStringLiteral("/media/P9/images/untouched.jpg"), QByteArray("not in the archive"));
        const auto result = TestChildProcess::run(QStringLiteral("RestoreMediaFiles.Child"), QString::fromLatin1(row.role),
                                                  {{QStringLiteral("HALVYRA_MEDIA_KILL_DIR"), dir.path()}});
        // A child that ran to its end never reached the chosen step, and its row would prove
        // nothing about a kill there.
        EXPECT_FALSE(result.finished) << "not killed: " << result.output.toStdString();
        // What the next open does.
        ClinicRestoreRecovery::rollbackPending(kKey, db, nullptr, [&] { return &factory; });
        const auto now = media(tree(root));
        if (row.after) {
            // Media and database are checked together, because a new database with old media, or
            // the reverse, is the state the journal must rule out.
            EXPECT_EQ(now, afterMedia);
            EXPECT_EQ(bytesOf(db), QByteArray(30'000, 'R'));
        } else {
            EXPECT_EQ(now, beforeMedia);
            EXPECT_EQ(bytesOf(db), QByteArray(20'000, 'D'));
        }
        EXPECT_FALSE(QFileInfo::exists(ClinicRestoreRecovery::pendingPath(db)));
    }
}
