/*
 * Drives the chain capture, stage, internal snapshot against real files in a scratch folder and
 * compares the code of each refusal. The fixture points TMPDIR at a subfolder of that scratch
 * folder, so private copies land where a directory listing can count them. Faults are injected
 * between two steps of the chain, since a later step must notice what changed after an earlier
 * one. The free-space probe and TMPDIR belong to the whole process, which is why TearDown resets
 * both.
 */
#include "services/local_db/clinic_storage_capacity.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/media/clinic_storage_insufficient.h"
#include "services/security/privileged_action_denied.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The backup file a restore reads is pinned by path, content and identity: every change of it,
// a link on the way, a vanished copy and a full temporary volume are refused with their codes,
// and a refused staging leaves nothing behind.
namespace {
// Truncates, so writing again to the same path replaces the old content. The bytes reach the disk
// when f closes at the end of the scope, before a caller captures the file or sets its times.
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
    } catch (const PrivilegedActionDenied& e) {
        return e.denialCode();
    } catch (const ClinicStorageInsufficient&) {
        return QStringLiteral("ClinicStorageInsufficient");
    } catch (const HalvyraError& e) {
        return e.code();
    }
    return QStringLiteral("<none>");
}

// The temporary folder of the process is this test's own, so that staged folders can be counted.
class RestoreSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTmp = qgetenv("TMPDIR");
        tmp = dir.path() + QStringLiteral("/tmp");
        QDir().mkpath(tmp);
        // QDir::tempPath() reads TMPDIR on Unix, so this must be set before a test stages
        // anything.
        qputenv("TMPDIR", tmp.toUtf8());
        file = dir.path() + QStringLiteral("/clinic.hvdb");
        // The size matters: the free-space cases sit exactly on and one byte below 300,000.
        writeFile(file, QByteArray(300'000, 'b'));
    }
    void TearDown() override
    {
        ClinicStorageCapacity::setProbe({});
        qputenv("TMPDIR", savedTmp);
    }
    // QDir sorts by name by default, so the result can be compared with a fixed list.
    QStringList temporaryEntries() const { return QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    QTemporaryDir dir;
    QByteArray savedTmp;
    QString tmp, file;
};
}  // namespace

TEST_F(RestoreSource, SourceFaultsAreRefusedWithTheirCodes)
{
    struct Case {
        const char* name;
        std::function<void(const QString& path)> change;  // between capture and staging
        const char* code;
    };
    const Case cases[] = {
        {"touched (same bytes, new time)",
         [](const QString& p) {
             // The first entry is the access time, set to now; the second is the modification
             // time, set to 1,600,000,000 s plus 123,000 ns. Content and size stay equal, so only
             // file metadata can give the change away.
             struct timespec times[2] = {{0, UTIME_NOW}, {1'600'000'000, 123'000}};
             ::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), times, 0);
         },
         "restore_source_identity_changed"},
        {"one byte changed",
         [](const QString& p) {
             // ReadWrite without Truncate keeps the length: byte 1000 turns from 'b' into 'X' and
             // the file still has 300,000 bytes.
             QFile f(p);
             f.open(QIODevice::ReadWrite);
             f.seek(1000);
             f.write("X");
         },
         "restore_source_identity_changed"},
        {"replaced by a link to an equal file",
         [&](const QString& p) {
             // Reading through the link yields the very same bytes, so a comparison of content
             // alone would accept it.
             const QString copy = dir.path() + QStringLiteral("/copy.hvdb");
             QFile::copy(p, copy);
             QFile::remove(p);
             ::symlink(QFile::encodeName(copy).constData(), QFile::encodeName(p).constData());
         },
         "restore_source_identity_changed"},
        {"removed", [](const QString& p) { QFile::remove(p); }, "restore_source_missing"},
        {"free space one byte short",
         [](const QString&) { ClinicStorageCapacity::setProbe([](const QString&) { return std::optional<qint64>(299'999); }); },
         "ClinicStorageInsufficient"},
    };
    for (const Case& c : cases) {
        // Each round needs a new plain file, because the previous change altered, replaced or
        // removed it.
        writeFile(file, QByteArray(300'000, 'b'));
        const auto source = LocalDbRestoreSource::capture(file);
        c.change(file);
        EXPECT_EQ(codeOf([&] { (void)source->stage(); }), c.code) << c.name;
        EXPECT_TRUE(temporaryEntries().isEmpty()) << c.name;
        ClinicStorageCapacity::setProbe({});
        // Removes the link itself, not its target. Were the link left in place, the next writeFile
        // would write through it into copy.hvdb and the path would stay a link.
        QFile::remove(file);
    }
    // Exactly the file's size free is enough; a probe that gives nothing lets staging go on.
    writeFile(file, QByteArray(300'000, 'b'));
    // With the 299,999 case above this fixes the boundary: a copy of 300,000 bytes is refused one
    // byte short and accepted at equality.
    ClinicStorageCapacity::setProbe([](const QString&) { return std::optional<qint64>(300'000); });
    // The staged copy is a temporary that dies at the end of this statement, so its folder is
    // already gone when the entries are counted below.
    EXPECT_EQ(LocalDbRestoreSource::capture(file)->stage()->size(), 300'000);
    ClinicStorageCapacity::setProbe([](const QString&) -> std::optional<qint64> { throw std::runtime_error("no figure"); });
    EXPECT_EQ(LocalDbRestoreSource::capture(file)->stage()->size(), 300'000);
    EXPECT_TRUE(temporaryEntries().isEmpty());  // each staged copy went with its owner
    EXPECT_FALSE(ClinicStorageCapacity::availableBytes(QStringLiteral("relative/folder")).has_value());
}

TEST_F(RestoreSource, CaptureRefusesLinksFoldersAndMissingFiles)
{
    const QString link = dir.path() + QStringLiteral("/link.hvdb");
    ASSERT_EQ(::symlink(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
    // Here the last path component is the ordinary file and only a parent folder is a link, which
    // must be refused as well.
    const QString linkedFolder = dir.path() + QStringLiteral("/via");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path()).constData(), QFile::encodeName(linkedFolder).constData()), 0);
    EXPECT_EQ(codeOf([&] { (void)LocalDbRestoreSource::capture(link); }), "restore_source_identity_changed");
    EXPECT_EQ(codeOf([&] { (void)LocalDbRestoreSource::capture(linkedFolder + QStringLiteral("/clinic.hvdb")); }),
              "restore_source_identity_changed");
    EXPECT_EQ(codeOf([&] { (void)LocalDbRestoreSource::capture(tmp); }), "restore_source_identity_changed");
    EXPECT_EQ(codeOf([&] { (void)LocalDbRestoreSource::capture(dir.path() + QStringLiteral("/none.hvdb")); }),
              "restore_source_missing");
    EXPECT_EQ(codeOf([&] { (void)LocalDbRestoreSource::capture(QString()); }), "restore_path_invalid");
    // An embedded NUL would end the path early in a C call, leaving just "a"; the code expected is
    // that of an invalid path, not of a missing file.
    EXPECT_EQ(codeOf([&] { (void)LocalDbRestoreSource::capture(QStringLiteral("a") + QChar(0)); }), "restore_path_invalid");

    EXPECT_TRUE(LocalDbRestoreAuthorization::pathsEqual(QStringLiteral("C:\\Backups\\Clinic.HVDB"),
                                                        QStringLiteral("c:/backups/clinic.hvdb")));
    // The folder x does not exist, so the dots have to be resolved in the text of the path, not by
    // asking the file system.
    EXPECT_TRUE(LocalDbRestoreAuthorization::pathsEqual(dir.path() + QStringLiteral("/./x/../clinic.hvdb"), file));
    // The link leads to this file, yet the two paths count as different: links are not followed in
    // the comparison.
    EXPECT_FALSE(LocalDbRestoreAuthorization::pathsEqual(file, link));
}

TEST_F(RestoreSource, PrivateCopiesAreProvenAndTheirLossIsNamed)
{
    const auto source = LocalDbRestoreSource::capture(file);
    auto staged = source->stage();
    EXPECT_TRUE(staged->folder().startsWith(tmp + QStringLiteral("/clinic_restore_stage_")));
    EXPECT_NO_THROW(staged->assertStableContent());
    auto internal = staged->createInternalSnapshot();
    EXPECT_TRUE(internal->folder().startsWith(tmp + QStringLiteral("/clinic_restore_internal_")));
    // The hash taken at capture must survive two copies, source to stage and stage to snapshot.
    EXPECT_EQ(internal->sha256(), source->sha256());
    EXPECT_NO_THROW(internal->assertStableContent());

    // A byte of the snapshot changed in place: the content test finds it.
    {
        QFile f(internal->path());
        f.open(QIODevice::ReadWrite);
        // Overwrites the sixth byte, a 'b', and leaves the length as it was.
        f.seek(5);
        f.write("Q");
    }
    EXPECT_EQ(codeOf([&] { internal->assertStableContent(); }), "restore_source_identity_changed");
    // After disposal the has... query answers false while the assert... form throws, and the code
    // says missing, not changed.
    internal->dispose();
    EXPECT_FALSE(internal->hasStableFilesystemIdentity());
    EXPECT_EQ(codeOf([&] { internal->assertStableFilesystemIdentity(); }), "restore_source_stage_missing");

    // The folder vanishes while its owner is still alive, so both calls below must report the loss
    // themselves.
    QDir(staged->folder()).removeRecursively();
    EXPECT_EQ(codeOf([&] { (void)staged->createInternalSnapshot(); }), "restore_source_stage_missing");
    EXPECT_EQ(codeOf([&] { staged->assertStableContent(); }), "restore_source_stage_missing");
    // The owner's cleanup runs on a folder that no longer exists. The snapshot object is still in
    // scope here, so an empty listing also shows that dispose() removed its folder.
    staged.reset();
    EXPECT_TRUE(temporaryEntries().isEmpty());
}

TEST_F(RestoreSource, LeftoverFoldersOfAnEarlierProcessAreSwept)
{
    // Three candidates: a staging name that will be aged, a snapshot name that stays new, and a
    // name with neither prefix.
    const QString old = tmp + QStringLiteral("/clinic_restore_stage_abc123");
    const QString fresh = tmp + QStringLiteral("/clinic_restore_internal_def456");
    const QString unrelated = tmp + QStringLiteral("/something_else");
    for (const QString& f : {old, fresh, unrelated})
        QDir().mkpath(f);
    // Has to precede the back-dating: creating a file in the folder renews the folder's own
    // modification time.
    writeFile(old + QStringLiteral("/source.hvdb"), "x");
    // Two hours old: before this process started and quiet since.
    struct timespec times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(old + QStringLiteral("/source.hvdb")).constData(), times, 0);
    ::utimensat(AT_FDCWD, QFile::encodeName(old).constData(), times, 0);
    // The return value is the number of folders removed. The new folder survives despite its
    // matching prefix, so the name alone does not condemn a folder that may still be in use.
    EXPECT_EQ(LocalDbRestoreSource::removeLeftoverFolders(tmp), 1);
    EXPECT_EQ(temporaryEntries(), (QStringList{QStringLiteral("clinic_restore_internal_def456"),
                                               QStringLiteral("something_else")}));
}
