/*
 * Runs archives through export, authorization, restore and check, and compares the clinic's
 * records and media before and after. The fixture writes six photos, exports them once and
 * remembers their plaintext hashes; the tests then change the clinic, or export an archive with an
 * altered media list, and restore it under a grant made for that one call. Failures and disk
 * changes are brought in through observers and a free-space probe that outlive a single restore,
 * so they are reset as soon as the restore returns. The last test does without the fixture,
 * because it needs two clinics one after the other.
 */
#include "restore_test_clinic.h"

#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_restore.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/clinical_snapshot_media_inventory.h"
#include "services/drive/media_backup_locator.h"
#include "services/storage_path_manager.h"
#include "services/local_db/clinic_storage_capacity.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_source.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/media/local_media_publication.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_guard_rig.h"
#include "storage/sql_row.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

// A full backup archive (database and media) restored end to end on a clinic composed as the
// program composes it: the media the restored records refer to hold the archive's content and
// have their publication rows; a failure at any point leaves database and media as they were.
using namespace restoretest;

namespace {
QString sha(QByteArrayView bytes) { return sha256Hex(bytes); }

QString difference(const QStringList& now, const QStringList& before) { return lineDifference(now, before); }

// archived holds what the backup saw, while records() and mediaSet() read the clinic as it is now.
// Tests of a good restore compare with the first, tests of a refusal with the other two.
class FullArchiveRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
        clinic->addPatients(0, 12);
        // Photos of six patients (one of them an empty file, one larger than a read chunk).
        for (int i = 0; i < 6; ++i) {
            const QString rel = photo(QStringLiteral("P-%1").arg(i));
            // Each photo repeats a letter of its own: P-0 is 2,500,000 times 'a', P-1 is 4,001
            // times 'b', P-5 is 4,005 times 'f'. A file that came back under another patient's
            // path would fail its hash.
            const QByteArray bytes = i == 3 ? QByteArray() : QByteArray(i == 0 ? 2'500'000 : 4'000 + i, char('a' + i));
            setPhoto(QStringLiteral("P-%1").arg(i), rel, bytes);
            archived[rel] = sha(bytes);
        }
        archive = dir.path() + QStringLiteral("/clinic.hvbackup");
        ASSERT_TRUE(exportArchive(archive).ok);
        rig.arm();
        restores = std::make_unique<LocalDbClinicRestore>(clinic->db(), clinic->roster);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test before its own reset, and the observer it set would then
        // refer to local variables that are gone.
        ClinicRestoreRecovery::setStepObserver({});
        ClinicStorageCapacity::setProbe({});
        // Built on the clinic's database, so it goes before the clinic does.
        restores.reset();
        clinic.reset();
    }
    // The patient's photo path under the clinic's storage key, made once.
    QString photo(const QString& patient, const QString& name = QString())
    {
        const QString file = (name.isEmpty() ? patient : name) + QStringLiteral(".jpg");
        // Kept by file name, not by patient: "P-11-extra.jpg" has a path apart from P-11's own
        // photo, and asking again for "P-1.jpg" gives the path its record already names.
        auto it = photos.find(file);
        if (it == photos.end())
            it = photos.insert(file, clinic->db().storagePaths().generateRelativePath(file, patient, QStringLiteral("images")));
        return *it;
    }
    // Writes the content and then points the patient's row at it. A second call with the same path
    // replaces the content only, which is how the tests edit a photo after the backup.
    void setPhoto(const QString& patient, const QString& rel, const QByteArray& bytes)
    {
        ClinicalMediaStore::writeFile(clinic->db().toLocalPath(rel), rel, bytes);
        clinic->db().database()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = ?"),
                                         {rel, patient});
    }
    using MediaSet = RestoreTestClinic::MediaSet;
    // adjust receives the media set meant for the archive and returns the one to write. The tests
    // use it to make archives whose files do not agree with their own database.
    ClinicFullBackupExportReport exportArchive(const QString& destination, std::function<MediaSet(MediaSet)> adjust = {})
    {
        return clinic->exportArchive(destination, std::move(adjust));
    }
    // Every call captures the file afresh and has a new grant made for its digest. The grant is
    // moved into the authorization and cannot serve twice, so tests that restore in a loop must
    // come through here each time.
    ClinicBackupReport restore(const QString& path)
    {
        const auto source = LocalDbRestoreSource::capture(path);
        PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                          QStringLiteral("file_restore"), QStringLiteral("clinic"));
        LocalDbRestoreAuthorization authorization = LocalDbRestoreAuthorization::fromGrant(path, std::move(grant), source,
                                                                                           rig.guard);
        return restores->restoreClinicFromBackup(path, authorization, kPassphrase, true);
    }
    std::map<QString, QString> mediaSet() { return clinic->mediaSet(); }
    // The clinic's records; the open's own bookkeeping (device settings it stamps, the sync
    // bootstrap's progress) is left out, as every reopen writes it.
    QStringList records()
    {
        QStringList out = clinicTableDump(*clinic->db().database(), kDrawnSettings,
                                          {QStringLiteral("clinical_search"), QStringLiteral("patients_search")});
        out.removeIf([](const QString& line) {
            // The bar after "device_settings" limits the first test to that one table, while
            // "sync_bootstrap_" has none and takes in every table whose name begins that way.
            return line.startsWith(QLatin1String("device_settings|")) || line.startsWith(QLatin1String("sync_bootstrap_"));
        });
        return out;
    }

    // Declared first and so destroyed last: the folder is still there while the members below it
    // are taken down.
    QTemporaryDir dir;
    guardtest::Rig rig;
    std::unique_ptr<RestoreTestClinic> clinic;
    std::unique_ptr<LocalDbClinicRestore> restores;
    QString archive;
    std::map<QString, QString> archived;  // relative path -> plaintext SHA-256 at the backup
    QHash<QString, QString> photos;       // file name -> relative path
};
}  // namespace

TEST_F(FullArchiveRestore, TheArchivesMediaComeBackWithTheirPublicationRows)
{
    // After the backup: one photo edited, one deleted, a patient added with a photo of its own.
    setPhoto(QStringLiteral("P-1"), photo(QStringLiteral("P-1")), QByteArray("edited later"));
    // Only the file goes. The record still names the photo, so the restore has to bring it back at
    // the same path.
    QFile::remove(clinic->db().toLocalPath(photo(QStringLiteral("P-2"))));
    clinic->addPatients(12, 1);
    setPhoto(QStringLiteral("P-12"), photo(QStringLiteral("P-12")), QByteArray("after the backup"));

    const ClinicBackupReport report = restore(archive);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    EXPECT_TRUE(report.fullArchive);
    // All six photos count, the empty one of P-3 included.
    EXPECT_EQ(report.mediaFileCount, 6);
    // P-12 was added after the backup, so its record is gone although its file stays, as checked
    // further down.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 12);
    for (const auto& [rel, hash] : archived) {
        SCOPED_TRACE(rel.toStdString());
        const QString file = clinic->db().toLocalPath(rel);
        EXPECT_EQ(plainHash(file, rel), hash);
        // Two hashes are involved: plainHash is of the photo's content, the sealed hash is of the
        // file as it lies on the disk. The publication row must agree with both, so a row left
        // from before the restore would not match.
        const std::optional<QString> sealed = LocalMediaPublication::captureSealedHash(file);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(LocalMediaPublication::matches(*clinic->db().database(), rel, hash, *sealed));
    }
    // A file no restored record names is not the archive's to touch.
    EXPECT_EQ(plainHash(clinic->db().toLocalPath(photo(QStringLiteral("P-12"))),
                        photo(QStringLiteral("P-12"))),
              sha("after the backup"));
    EXPECT_FALSE(QFile::exists(clinic->livePath() + QStringLiteral(".restore-pending")));
    // No staging is left under the data root.
    for (const QString& name : QDir(QFileInfo(clinic->livePath()).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_FALSE(name.startsWith(QLatin1String(".halvyra-restore-v2-"))) << name.toStdString();
}

TEST_F(FullArchiveRestore, NoPhotoOfTheArchiveRestsOnTheDiskInTheClearWhileItIsRestored)
{
    // Once the archive is unpacked (every entry staged) the restore reads the live clinic: every
    // file on the disk is looked through then for a photo's plaintext.
    const QByteArray plain(4'001, 'b');  // the photo of P-1
    QStringList clear;
    int looked = 0;
    const QString base = dir.path();
    ClinicRestoreRecovery::setStepObserver([&](ClinicRestoreRecovery::Step step, qint64) {
        // The observer is called for other steps as well; the search belongs to this one moment.
        if (step != ClinicRestoreRecovery::Step::liveStateRead)
            return;
        for (const QString& root : {base, QDir::tempPath()}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                // In the test's own folder every file is read. In the system's temporary folder
                // only paths with "clinic_restore_" in them are, as the rest belongs to other
                // programs.
                if (root != base && !it.filePath().contains(QLatin1String("clinic_restore_")))
                    continue;
                ++looked;
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains(plain))
                    clear.append(QDir(root).relativeFilePath(it.filePath()));
            }
        }
    });
    const ClinicBackupReport report = restore(archive);
    ClinicRestoreRecovery::setStepObserver({});
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    // Guards against an empty search: had the step never been reported, nothing would have been
    // looked at and the list below would be empty for the wrong reason.
    EXPECT_GT(looked, 6);
    EXPECT_EQ(clear.join(u' ').toStdString(), "");
    // The photo did come back, so its plaintext was not missing from the disk merely because the
    // archive's photo was dropped.
    EXPECT_EQ(plainHash(clinic->db().toLocalPath(photo(QStringLiteral("P-1"))), photo(QStringLiteral("P-1"))), sha(plain));
}

TEST_F(FullArchiveRestore, AFailureWhileInstallingPutsTheDatabaseAndEveryFileBack)
{
    setPhoto(QStringLiteral("P-1"), photo(QStringLiteral("P-1")), QByteArray("edited later"));
    QFile::remove(clinic->db().toLocalPath(photo(QStringLiteral("P-2"))));
    clinic->addPatients(12, 2);
    // Taken once for all three rounds, after the edits. The way back must lead to the edited P-1
    // and the missing P-2, not to the archive's state, and anything one round left behind would
    // show in the next.
    const QStringList before = records();
    const auto media = mediaSet();
    // Stopping at 0, 2 and 5 makes the way back start with different numbers of photos already
    // installed.
    for (const qint64 failAt : {qint64(0), qint64(2), qint64(5)}) {
        SCOPED_TRACE(failAt);
        ClinicRestoreRecovery::setStepObserver([failAt](ClinicRestoreRecovery::Step step, qint64 n) {
            // The exception is thrown from inside the restore, which answers with a failed report
            // instead of letting it through.
            if (step == ClinicRestoreRecovery::Step::mediaInstalled && n == failAt)
                throw StateError(QStringLiteral("test_stop"));
        });
        const ClinicBackupReport report = restore(archive);
        ClinicRestoreRecovery::setStepObserver({});
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message, ClinicBackupRestore::kRestoreFailed);
        EXPECT_EQ(difference(records(), before).toStdString(), "");
        EXPECT_EQ(mediaSet(), media);
        EXPECT_FALSE(QFile::exists(clinic->livePath() + QStringLiteral(".restore-pending")));
    }
    // And the same archive then restores.
    EXPECT_TRUE(restore(archive).ok);
}

TEST_F(FullArchiveRestore, AStagedArchiveChangedWhileItWasUnpackedIsRefusedWithNothingChanged)
{
    // The staged copy is what the archive is read from: one byte of it is changed once its
    // database entry is out (the entry's own snapshot is being copied), after its media were read.
    const QString root = QFileInfo(clinic->livePath()).absolutePath();
    // The restore's private copies go to a temporary folder of this test's own.
    const QString temp = dir.path() + QStringLiteral("/temp");
    ASSERT_TRUE(QDir().mkpath(temp));
    // Kept so that the variable can be put back; the tests that follow in this process use it too.
    const QByteArray formerTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temp));
    // One change only: a second XOR with the same value would give the byte its old content back.
    bool changed = false;
    LocalDbRestoreSource::setCopyChunkObserver([&](qint64) {
        // Chunks are reported for other copies as well. Until a staging folder stands in the data
        // root, the restore has not got as far as this test needs, so those calls are passed over.
        if (changed || QDir(root).entryList({QStringLiteral(".halvyra-restore-v2-*")}, QDir::Dirs | QDir::Hidden).isEmpty())
            return;
        for (const QString& folder : QDir(temp).entryList({QStringLiteral("clinic_restore_stage_*")}, QDir::Dirs)) {
            QFile staged(temp + u'/' + folder + QStringLiteral("/source.hvdb"));
            ASSERT_TRUE(staged.open(QIODevice::ReadWrite));
            ASSERT_TRUE(staged.seek(staged.size() - 100));
            // peek leaves the position where it is, so the write lands on the byte just read. XOR
            // with 0x5A always gives another value: 0x00 becomes 0x5A and 0x5A becomes 0x00.
            const char byte = staged.peek(1).at(0);
            ASSERT_EQ(staged.write(QByteArray(1, char(byte ^ 0x5A))), 1);
            changed = true;
        }
    });
    const QStringList before = records();
    const auto media = mediaSet();
    QString code;
    // This refusal comes as an exception, not as a failed report, so the code is taken from it.
    try {
        (void)restore(archive);
    } catch (const PrivilegedActionDenied& e) {
        code = e.denialCode();
    }
    LocalDbRestoreSource::setCopyChunkObserver({});
    // A null value means that the variable was not set at all. It is then removed again, as
    // setting it to an empty text would not be the same.
    if (formerTemp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", formerTemp);
    // Asserted only after the observer and the variable are put back, since a failed ASSERT
    // returns at once. It proves that the byte really was changed, without which the refusal would
    // mean nothing.
    ASSERT_TRUE(changed);
    EXPECT_EQ(code, "restore_source_identity_changed");
    EXPECT_EQ(difference(records(), before).toStdString(), "");
    EXPECT_EQ(mediaSet(), media);
    EXPECT_TRUE(QDir(root).entryList({QStringLiteral(".halvyra-restore-v2-*")}, QDir::Dirs | QDir::Hidden).isEmpty());
    // The folder is this test's own, so it can be expected to be quite empty; the system's
    // temporary folder could hold files of other programs.
    EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(FullArchiveRestore, AnArchiveWhoseMediaDoNotMatchItsDatabaseIsRefusedWithNothingChanged)
{
    const QString extraRel = photo(QStringLiteral("P-11"), QStringLiteral("P-11-extra"));
    const QByteArray extraBytes("no record names me");
    // Written to the disk but named by no record, as setPhoto is not used. The file is really
    // there with this content, so the export can put it into the archive.
    ClinicalMediaStore::writeFile(clinic->db().toLocalPath(extraRel), extraRel, extraBytes);
    struct Row {
        const char* name;
        std::function<MediaSet(MediaSet)> adjust;
    };
    const Row rows[] = {
        {"a file the database names is missing",
         [](MediaSet media) {
             // Any one of the six would do: each is named by a patient's record.
             media.removeAt(1);
             return media;
         }},
        {"one file more than the database names",
         [&](MediaSet media) {
             // A copy of a valid entry with only the path and the hash changed, so the entry
             // itself is well formed and the set is wrong just by having one too many.
             ClinicalMediaBackupDescriptor extra = media.first();
             extra.relativePath = extraRel;
             extra.contentHash = sha(extraBytes);
             media.append(extra);
             return media;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The hash of the row's name gives each archive a file of its own.
        const QString bad = dir.path() + QStringLiteral("/bad-") + QString::number(qHash(QString::fromLatin1(row.name)))
                            + QStringLiteral(".hvbackup");
        // The export must succeed with the altered set, so that it is the restore that finds the
        // mismatch.
        ASSERT_TRUE(exportArchive(bad, row.adjust).ok);
        // Read after the export, so that nothing the export itself writes counts as a change made
        // by the restore.
        const QStringList before = records();
        const auto media = mediaSet();
        const ClinicBackupReport report = restore(bad);
        EXPECT_FALSE(report.ok);
        EXPECT_TRUE(report.fullArchive);
        EXPECT_EQ(report.message, ClinicBackupRestore::kRestoreFailed);
        EXPECT_EQ(difference(records(), before).toStdString(), "");
        EXPECT_EQ(mediaSet(), media);
        for (const QString& name : QDir(QFileInfo(clinic->livePath()).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            EXPECT_FALSE(name.startsWith(QLatin1String(".halvyra-restore-v2-"))) << name.toStdString();
    }
}

TEST_F(FullArchiveRestore, CheckingAnArchiveReconcilesItsMediaAsTheRestoreDoesAndChangesNothing)
{
    // The archive as written, taken once the open's own bookkeeping has settled, so that the
    // clinic has nothing the archive lacks.
    clinic->db().waitForSyncStateBootstrap();
    const QString written = dir.path() + QStringLiteral("/written.hvbackup");
    ASSERT_TRUE(exportArchive(written).ok);
    const QString extraRel = photo(QStringLiteral("P-11"), QStringLiteral("P-11-extra"));
    const QByteArray extraBytes("no record names me");
    ClinicalMediaStore::writeFile(clinic->db().toLocalPath(extraRel), extraRel, extraBytes);
    const QString missing = dir.path() + QStringLiteral("/missing.hvbackup");
    ASSERT_TRUE(exportArchive(missing, [](MediaSet media) {
                    media.removeAt(1);
                    return media;
                }).ok);
    const QString extra = dir.path() + QStringLiteral("/extra.hvbackup");
    ASSERT_TRUE(exportArchive(extra, [&](MediaSet media) {
                    ClinicalMediaBackupDescriptor more = media.first();
                    more.relativePath = extraRel;
                    more.contentHash = sha(extraBytes);
                    media.append(more);
                    return media;
                }).ok);
    const QString root = QFileInfo(clinic->livePath()).absolutePath();
    // The names of staging folders in the data root; a check has to leave none behind, just as a
    // restore does.
    const auto stagings = [&] {
        return QDir(root).entryList({QStringLiteral(".halvyra-restore-v2-*")}, QDir::Dirs | QDir::Hidden);
    };
    const QStringList before = records();
    const auto media = mediaSet();
    DatabaseFactory::installShared(clinic->factory);  // as the program's composition does
    // Takes the shared factory out again however the test ends, and before TearDown destroys the
    // clinic it belongs to.
    struct Uninstall {
        ~Uninstall() { DatabaseFactory::installShared(nullptr); }
    } uninstall;
    LocalDbClinicBackup backups(clinic->db());

    // Every photo its records name, under this clinic's storage key and tenant.
    const ClinicBackupReport good = backups.verifyClinicBackup(written, true, kPassphrase);
    EXPECT_TRUE(good.ok) << good.message.value_or(QString()).toStdString();
    EXPECT_TRUE(good.fullArchive);
    EXPECT_EQ(good.mediaFileCount, 6);

    struct Row {
        const char* what;
        QString path;
        QString code;
    };
    // The check throws a code of its own for each mismatch, where the restore answers both with
    // the same general message.
    const Row rows[] = {
        {"a file the database names is missing", missing, QStringLiteral("media_manifest_required_media_missing")},
        {"one file more than the database names", extra, QStringLiteral("clinic_backup_v2_media_set")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QString code = QStringLiteral("<none>");
        try {
            (void)backups.verifyClinicBackup(row.path, true, kPassphrase);
        } catch (const HalvyraError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, row.code);
    }
    EXPECT_EQ(difference(records(), before).toStdString(), "");
    EXPECT_EQ(mediaSet(), media);
    EXPECT_EQ(stagings(), QStringList());
}

TEST_F(FullArchiveRestore, APatientErasedAfterTheBackupGetsNoFileFromTheArchive)
{
    clinic->db().waitForSyncStateBootstrap();
    // The lambda answers every patient with a default retention status. A receipt without a reason
    // means that the erasure went through.
    const ErasureReceipt erased =
        PatientErasure(clinic->db(), [](const QString&) { return std::optional<RetentionStatus>(RetentionStatus{}); })
            .erase(QStringLiteral("P-4"));
    ASSERT_FALSE(erased.reason) << erased.reason.value_or(QString()).toStdString();
    const QString rel = photo(QStringLiteral("P-4"));
    QFile::remove(clinic->db().toLocalPath(rel));  // as the erasure's media drain does

    const ClinicBackupReport report = restore(archive);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    // Five of the six photos: P-4's is left out, although the archive holds it.
    EXPECT_EQ(report.mediaFileCount, 5);
    EXPECT_FALSE(QFileInfo::exists(clinic->db().toLocalPath(rel)));
    // COALESCE treats a missing path like an empty one, so the count is 0 whether the patient's
    // row is gone or only its photo path.
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = 'P-4' AND "
                                           "COALESCE(profile_photo_path, '') <> ''")),
              0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications WHERE path_key = '")
                            + LocalMediaPublication::pathKey(rel) + QStringLiteral("'")),
              0);
}

TEST_F(FullArchiveRestore, APatientErasedAfterTheBackupHasTheFilesTheBackupNamesQueuedForDeletionAgain)
{
    // Drive copies are named under the trimmed clinic code. Drive was connected once, so the
    // rows wait for it (no lease here) instead of finishing locally.
    clinic->db().saveSetting(QStringLiteral("clinic_code"), QStringLiteral(" CLINIC7 "));
    clinic->db().saveSetting(QStringLiteral("google_drive_connected_at"), QStringLiteral("2026-01-05T10:00:00Z"));
    clinic->db().waitForSyncStateBootstrap();
    const ErasureReceipt erased =
        PatientErasure(clinic->db(), [](const QString&) { return std::optional<RetentionStatus>(RetentionStatus{}); })
            .erase(QStringLiteral("P-4"));
    ASSERT_FALSE(erased.reason) << erased.reason.value_or(QString()).toStdString();
    const QString rel = photo(QStringLiteral("P-4"));
    // The queue rows must carry the event of this erasure, so its id is read from the barrier and
    // not assumed.
    const QString eventId = clinic->db().database()
                                ->queryValue(QStringLiteral("SELECT event_id FROM patient_erasure_barriers WHERE "
                                                            "patient_id = 'P-4'"))
                                .toText();
    ASSERT_FALSE(eventId.isEmpty());
    const QString rowSql = QStringLiteral(
        "SELECT tenant_namespace || '|' || event_id || '|' || patient_id || '|' || COALESCE(remote_current_locator, "
        "'<none>') || '|' || status FROM patient_erasure_media_queue WHERE path = '%1'").arg(rel);
    // The code was saved as " CLINIC7 " and the locator is built here from "CLINIC7", so the
    // comparison fails if the spaces reach the name.
    const QString expected = kNamespace + u'|' + eventId + QStringLiteral("|P-4|") + MediaBackupLocator::current(rel, QStringLiteral("CLINIC7"))
                             + QStringLiteral("|pending");
    // Used only in failure messages, to show the whole queue when the expected row is not found.
    const auto queue = [&] {
        QStringList out;
        for (const SqlRow& row : clinic->db().database()->query(QStringLiteral(
                 "SELECT path || '|' || patient_id || '|' || COALESCE(remote_current_locator, '<none>') || '|' || status "
                 "AS line FROM patient_erasure_media_queue ORDER BY path")))
            out.append(row.value(QStringLiteral("line")).toText());
        return out.join(u'\n').toStdString();
    };
    // Shows first that the erasure itself queues this very row, so the same text can be expected
    // after the restore.
    ASSERT_EQ(clinic->db().database()->queryValue(rowSql).toText().toStdString(), expected.toStdString()) << queue();
    // The drain has since deleted the file here and on Drive, and with it the queue's rows.
    QFile::remove(clinic->db().toLocalPath(rel));
    // With the queue emptied, a row found after the restore can only have been put there by the
    // restore.
    clinic->db().database()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));

    // The backup still names the photo: the restore queues it again, under the live barrier.
    const ClinicBackupReport report = restore(archive);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    // The event id is part of the text, so the new row has to belong to the erasure made before
    // the restore and not to a new one.
    EXPECT_EQ(clinic->db().database()->queryValue(rowSql).toText().toStdString(), expected.toStdString()) << queue();
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE patient_id <> 'P-4'")), 0);
    EXPECT_FALSE(QFileInfo::exists(clinic->db().toLocalPath(rel)));
    // The other patients' files are not queued and came back.
    for (const auto& [path, hash] : archived)
        if (path != rel)
            EXPECT_EQ(plainHash(clinic->db().toLocalPath(path), path), hash) << path.toStdString();
}

TEST_F(FullArchiveRestore, TooLittleFreeSpaceGivesTheOneFreeSpaceReportWithNothingChanged)
{
    const QStringList before = records();
    const std::map<QString, QString> media = mediaSet();
    const qint64 size = QFileInfo(archive).size();
    // Claims one byte less than the archive's own size for every path, so the space cannot be
    // enough however much more the restore wants in reserve.
    ClinicStorageCapacity::setProbe([size](const QString&) { return std::optional<qint64>(size - 1); });
    const ClinicBackupReport report = restore(archive);
    ClinicStorageCapacity::setProbe({});
    // The same report as for a database backup: not a full archive's, no counts, no path.
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.message, LocalDbClinicRestore::kNoSpace);
    // Unlike the refusal for a media mismatch, which does report a full archive.
    EXPECT_FALSE(report.fullArchive);
    EXPECT_EQ(report.mediaFileCount, 0);
    EXPECT_TRUE(report.tableCounts.isEmpty());
    EXPECT_FALSE(report.path.has_value());
    EXPECT_FALSE(report.mismatch.has_value());
    EXPECT_EQ(records(), before);
    EXPECT_EQ(mediaSet(), media);
}

// An archive another clinic made, whose passphrase opens it, is told as another clinic's: the
// restore refuses it with nothing changed, and the check finds it sound but of a different clinic.
// The other clinic is made and closed first: one clinic is composed in the process at a time.
TEST(FullArchiveOfAnotherClinic, IsToldAsAnotherClinicsByTheRestoreAndTheCheck)
{
    QTemporaryDir dir;
    // Lies beside the other clinic's folder, not in it, and is used after that clinic is closed.
    const QString foreign = dir.path() + QStringLiteral("/other-clinic.hvbackup");
    {
        RestoreTestClinic other(dir.path() + QStringLiteral("/other"), QStringLiteral("7a1d2e3f-4b5c-4d6e-8f70-8192a3b4c5d6"));
        other.addPatients(0, 3);
        ASSERT_TRUE(other.exportArchive(foreign).ok);
    }
    guardtest::Rig rig;
    // Two patients here against three in the archive, so even a restore of the patients alone
    // would change the list compared below.
    RestoreTestClinic clinic(dir.path() + QStringLiteral("/device"));
    clinic.addPatients(0, 2);
    rig.arm();
    LocalDbClinicRestore restores(clinic.db(), clinic.roster);
    const auto patients = [&] {
        QStringList out;
        for (const SqlRow& r : clinic.db().database()->query(
                 QStringLiteral("SELECT patient_number FROM patients ORDER BY patient_number")))
            out << r.at(0).toText();
        return out;
    };
    const QStringList before = patients();

    const auto source = LocalDbRestoreSource::capture(foreign);
    PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                      QStringLiteral("file_restore"), QStringLiteral("clinic"));
    LocalDbRestoreAuthorization authorization =
        LocalDbRestoreAuthorization::fromGrant(foreign, std::move(grant), source, rig.guard);
    const ClinicBackupReport restored = restores.restoreClinicFromBackup(foreign, authorization, kPassphrase, true);
    EXPECT_FALSE(restored.ok);
    // The passphrase is right, so the refusal can say that the backup is another clinic's; a
    // general failure message would not do here.
    EXPECT_EQ(restored.message.value_or(QString()), ClinicBackupRestore::kOtherTenant);
    EXPECT_EQ(patients(), before);

    DatabaseFactory::installShared(clinic.factory);  // as the program's composition does
    // Declared after the clinic and so destroyed before it: the shared factory is taken out while
    // the clinic still exists.
    struct Uninstall {
        ~Uninstall() { DatabaseFactory::installShared(nullptr); }
    } uninstall;
    const ClinicBackupReport checked = LocalDbClinicBackup(clinic.db()).verifyClinicBackup(foreign, true, kPassphrase);
    // ok and message are separate answers: the archive is sound, so ok is true, and the message
    // still says that it belongs to a different clinic.
    EXPECT_TRUE(checked.ok) << checked.message.value_or(QString()).toStdString();
    EXPECT_EQ(checked.message.value_or(QString()), LocalDbClinicBackup::kOtherClinic);
}
