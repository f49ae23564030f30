/*
 * Checks how media files end up sealed under a data root: when a restore file is staged, when a
 * pass seals files already in place, when a file is moved, and when the start-up migration runs
 * that pass once. The fixture binds a fresh environment for each test and keeps the source outside
 * the root, so whatever a failed step leaves behind shows up in the root's listing. Sealing and
 * opening both take the path relative to the root, and the tests hand the same path to both. Raw
 * reads show what is on disk, while reads through the store show the plain content.
 */
#include "media_test_environment.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/secure_random.h"
#include "services/media/clinical_media_sealing_migration.h"
#include "services/security/crypto_primitives.h"
#include "support/thrown_message.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The binding is declared first, so it is made before the directory and released after it. The
// paths below are built from dir and must stay declared after it.
class MediaStagingTest : public ::testing::Test {
protected:
    MediaStoreBinding binding;
    QTemporaryDir dir;
    QString source = dir.filePath("archive/source.bin");
    QString root = dir.filePath("root");
    void SetUp() override { QDir().mkpath(root); }
    // Hidden entries are included because staging folders start with a dot; without that flag a
    // leftover one would go unnoticed.
    QStringList rootEntries() const { return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }
};

TEST_F(MediaStagingTest, StagedFilesAreSealedForSealedPathsAndCopiedForProfileFolders)
{
    // 196,685 bytes, not a multiple of 65,536, so code working in blocks of that size also meets a
    // short last one.
    const QByteArray plain = SecureRandom::bytes(3 * 65536 + 77);
    writeRaw(source, plain);
    const QString rel = QStringLiteral("CLINIC1/P1/2026-12-15/documents/scan.jpg");
    // The maximum passed is exactly the file's size, which must still be accepted.
    const QString staged = ClinicalMediaStore::stageRestoreFile(hex(plain), plain.size(), root, rel, source);
    EXPECT_TRUE(QFileInfo(staged).fileName() == "media.part");
    EXPECT_TRUE(QFileInfo(staged).absolutePath().section(u'/', -1).startsWith(".halvyra-media-restore-"));
    const QByteArray stored = readAll(staged);
    // Sealing adds 36 bytes here: 196,685 become 196,721.
    EXPECT_EQ(stored.size(), plain.size() + 36);
    EXPECT_EQ(ClinicalMediaStore::open(rel, stored).view(), QByteArrayView(plain));

    // A path in the profile folder is staged byte for byte, without sealing.
    const QString profile = QStringLiteral("doctor_profile/sign.png");
    EXPECT_EQ(readAll(ClinicalMediaStore::stageRestoreFile(hex(plain), plain.size(), root, profile, source)), plain);
}

TEST_F(MediaStagingTest, BadDescriptorsAndMismatchesLeaveNothingBehind)
{
    writeRaw(source, "restored bytes");
    const QString rel = QStringLiteral("CLINIC1/P1/2026-12-15/documents/scan.jpg");
    // The hash must be lower-case hex and the maximum must not be negative. Such arguments raise
    // ArgumentError, while a problem met with the file itself raises FormatError below.
    EXPECT_EQ(thrownMessage<ArgumentError>(
                  [&] { ClinicalMediaStore::stageRestoreFile(hex("restored bytes").toUpper(), 100, root, rel, source); }),
              "clinical_media_restore_descriptor");
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalMediaStore::stageRestoreFile(hex("restored bytes"), -1, root, rel, source); }),
              "clinical_media_restore_descriptor");
    const struct {
        QString hash;
        qint64 max;
        QString from;
    } failing[] = {
        {hex("other bytes"), 100, source},        // hash mismatch
        {hex("restored bytes"), 5, source},       // longer than the maximum
        {hex("restored bytes"), 100, dir.filePath("archive")},  // not a regular file
        {hex("restored bytes"), 100, dir.filePath("missing")},
    };
    // The four causes share one message, so a caller cannot tell them apart by it. The root is
    // checked after each case, so a leftover is pinned to the case that made it.
    for (const auto& c : failing) {
        EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalMediaStore::stageRestoreFile(c.hash, c.max, root, rel, c.from); }),
                  "clinical_media_restore_staging_failed");
        EXPECT_TRUE(rootEntries().isEmpty()) << rootEntries().join(",").toStdString();
    }
}

TEST_F(MediaStagingTest, SealingPassSealsOnlyPlainNestedFilesOfTheGivenFolders)
{
    // Kept so that the file can be compared byte for byte after the pass: an already sealed file
    // must not be sealed again.
    const QByteArray sealedBytes = ClinicalMediaStore::seal("CLINIC1/a/sealed.jpg", "already");
    writeRaw(root + "/CLINIC1/a/sealed.jpg", sealedBytes);
    writeRaw(root + "/CLINIC1/a/plain.jpg", "plain one");
    writeRaw(root + "/CLINIC1/b/c/plain2.pdf", "plain two");
    writeRaw(root + "/CLINIC1/a/empty.jpg", QByteArray());
    writeRaw(root + "/CLINIC1/a/left.jpg.sealing", "leftover");
    writeRaw(root + "/patients/profile_photos/P1.jpg", "legacy photo");
    writeRaw(root + "/doctor_profile/photo.png", "doctor");
    writeRaw(root + "/top.jpg", "directly in the root");
    writeRaw(root + "/OTHER/x.jpg", "not a listed folder");

    // The three are plain.jpg, plain2.pdf and the legacy photo. The sealed file, the empty one and
    // the .sealing leftover are skipped, and doctor_profile stays plain although it is listed. The
    // names "..", "" and "absent" add nothing and raise no error, and files directly in the root
    // or in unlisted folders are not touched.
    EXPECT_EQ(ClinicalMediaStore::sealExistingMedia(root, {"CLINIC1", "patients", "doctor_profile", "..", "", "absent"}), 3);
    EXPECT_EQ(ClinicalMediaStore::readFile(root + "/CLINIC1/a/plain.jpg", "CLINIC1/a/plain.jpg")->view(), "plain one");
    EXPECT_EQ(ClinicalMediaStore::readFile(root + "/CLINIC1/b/c/plain2.pdf", "CLINIC1/b/c/plain2.pdf")->view(), "plain two");
    EXPECT_EQ(ClinicalMediaStore::readFile(root + "/patients/profile_photos/P1.jpg", "patients/profile_photos/P1.jpg")->view(),
              "legacy photo");
    EXPECT_EQ(readAll(root + "/CLINIC1/a/sealed.jpg"), sealedBytes);
    EXPECT_EQ(readAll(root + "/CLINIC1/a/empty.jpg"), QByteArray());
    EXPECT_EQ(readAll(root + "/CLINIC1/a/left.jpg.sealing"), "leftover");
    EXPECT_EQ(readAll(root + "/doctor_profile/photo.png"), "doctor");
    EXPECT_EQ(readAll(root + "/OTHER/x.jpg"), "not a listed folder");
    EXPECT_EQ(ClinicalMediaStore::sealExistingMedia(root, {"CLINIC1", "patients"}), 0);  // a second pass finds nothing

    // moveFile: a missing source writes nothing; a legacy plain source is copied sealed.
    ClinicalMediaStore::moveFile(root + "/none.jpg", "none.jpg", root + "/CLINIC1/n.jpg", "CLINIC1/n.jpg");
    EXPECT_FALSE(QFileInfo::exists(root + "/CLINIC1/n.jpg"));
    writeRaw(root + "/old/doc.jpg", "before the layout");
    // The source is plain and the target is read back through the store under its new path.
    // Despite its name, moveFile leaves the source in place, as the last check shows.
    ClinicalMediaStore::moveFile(root + "/old/doc.jpg", "old/doc.jpg", root + "/CLINIC1/P1/d/documents/doc.jpg",
                                 "CLINIC1/P1/d/documents/doc.jpg");
    EXPECT_EQ(ClinicalMediaStore::readFile(root + "/CLINIC1/P1/d/documents/doc.jpg", "CLINIC1/P1/d/documents/doc.jpg")->view(),
              "before the layout");
    EXPECT_EQ(readAll(root + "/old/doc.jpg"), "before the layout");
}

TEST_F(MediaStagingTest, StartUpSealingRunsOnceAndRetriesAfterAFailedPass)
{
    using Migration = ClinicalMediaSealingMigration;
    // The callbacks below capture this map and the flag by reference, so the three runs share
    // their state as successive starts of the program would.
    QMap<QString, QString> settings;
    bool failRoot = true;
    Migration::Dependencies deps;
    deps.getSetting = [&](const QString& key) -> std::optional<QString> {
        return settings.contains(key) ? std::optional<QString>(settings.value(key)) : std::nullopt;
    };
    deps.saveSetting = [&](const QString& key, const QString& value) { settings.insert(key, value); };
    // Throws until the flag is cleared, standing for a start at which the data folder cannot be
    // reached.
    deps.dataRoot = [&] {
        if (failRoot)
            throw StateError("clinical_data_root_unavailable");
        return root;
    };
    deps.currentStorageKey = [] { return QStringLiteral("CLINIC1"); };
    writeRaw(root + "/CLINIC1/P1/2026-01-01/documents/a.pdf", "plain document");
    writeRaw(root + "/patients/profile_photos/P1.jpg", "legacy photo");
    writeRaw(root + "/OTHER/b.jpg", "not a media folder of this clinic");

    // The exception is turned into an outcome and does not reach the caller. The marker stays
    // unset, which is what lets the next run try again.
    EXPECT_EQ(Migration::run(deps).outcome, Migration::Outcome::failed);
    EXPECT_FALSE(settings.contains(Migration::kMarkerSetting));
    failRoot = false;
    const Migration::Result done = Migration::run(deps);
    EXPECT_EQ(done.outcome, Migration::Outcome::completed);
    // Counts a.pdf, under the current storage key, and the legacy photo under patients. The file
    // in OTHER belongs to neither folder and stays plain.
    EXPECT_EQ(done.sealedFiles, 2);
    EXPECT_EQ(settings.value(Migration::kMarkerSetting), QStringLiteral("done"));
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(readAll(root + "/CLINIC1/P1/2026-01-01/documents/a.pdf")));
    EXPECT_EQ(readAll(root + "/OTHER/b.jpg"), "not a media folder of this clinic");

    // Once the marker is set the pass does not look at the folders again, so a plain file that
    // arrives later stays plain.
    writeRaw(root + "/CLINIC1/P1/2026-01-01/documents/late.pdf", "written by an old build afterwards");
    EXPECT_EQ(Migration::run(deps).outcome, Migration::Outcome::alreadyDone);
    EXPECT_FALSE(ClinicalMediaStore::looksEncrypted(readAll(root + "/CLINIC1/P1/2026-01-01/documents/late.pdf")));
}
} // namespace
