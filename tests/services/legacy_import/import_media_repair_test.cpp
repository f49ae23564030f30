// The import's media repair: a document already in the clinic whose media file is gone gets
// it back from the export, at exactly the path its row records; refusals that write nothing;
// the rule for an earlier unfinished repair of the same path; the limit of repair records, the
// reconcile that settles broken-off repairs and keeps refused or stale ones for review; and a
// repair killed (SIGKILL) after each durable step, which the next reconcile resumes without the
// export.

#include "import_media_clinic.h"

#include "runtime/halvyra_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/legacy_import/import_media_checks.h"
#include "services/media/clinical_media_content_hash.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using import_media::Clinic;
using import_media::kPatient;
using import_media::photo;

// Has to spell the suite and test name of the Child test below, because the kill test hands this
// string to TestChildProcess::run to choose what the child executes.
const QString kChildTest = QStringLiteral("ImportMediaRepairKill.Child");
// The Child test reads this variable by its own literal, so the two spellings have to stay the
// same.
const QString kFolderVariable = QStringLiteral("HALVYRA_IMPORT_REPAIR_KILL_DIR");

// A document filed as the import files one, whose media file has since gone from the disk.
QString documentWithoutItsFile(Clinic& clinic, const QString& id, const QByteArray& bytes)
{
    // The id becomes part of the file name: r1 gives r1_scan.jpg. The stuck-repair test relies on
    // this when it looks for s7_scan.jpg in a staging file's name.
    const QString relative = Clinic::mediaPath(id + QStringLiteral("_scan.jpg"));
    const ImportMediaPublication publication =
        ImportMediaPublication::prepare(clinic.env(), clinic.binding(), bytes, relative);
    // Throws instead of using a gtest ASSERT, which can't be used in a function that returns a
    // value. The exception fails the calling test before it works on a document that isn't there.
    if (!clinic.fileDocument(publication, id, clinicalMediaContentHash(bytes)))
        throw StateError(QStringLiteral("test_document_not_filed"));
    // The removal comes after the row is filed, so the row goes on recording the path and the
    // accepted content hash while the disk has nothing there. That is the state a repair starts
    // from.
    QFile::remove(clinic.fileOf(relative));
    return relative;
}

// A fault point that fails the repair at one step, as a write that broke off there would.
std::function<void(const QString&)> failAt(const QString& at)
{
    // The step name is captured by value because callers pass a temporary that is gone once failAt
    // returns. Other steps pass through untouched; stopping at repair.staging_written gives the
    // message test_stopped_at_repair.staging_written.
    return [at](const QString& step) {
        if (step == at)
            throw StateError(QStringLiteral("test_stopped_at_") + step);
    };
}

class ImportMediaRepairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clinic = std::make_unique<Clinic>(dir.path() + QStringLiteral("/clinic"));
        clinic->addPatient(kPatient, QStringLiteral("Asha Rao"));
        prefix = ImportMediaRepair::keyPrefix(media_clinic::kTenant);
    }
    // Reads the owner row anew at each call, so the owner it passes always matches the database. A
    // test that needs a stale or altered owner has to call ImportMediaRepair::restore itself.
    QString restore(const QString& id, const QString& relative, const QByteArray& bytes)
    {
        return ImportMediaRepair::restore(clinic->env(), clinic->binding(), clinic->owner(id), bytes, relative);
    }
    // Counts pending recovery rows for this path and this content together: 1 after a completed
    // repair, 0 when the path was queued with other content or not at all.
    qint64 queued(const QString& relative, const QString& hash)
    {
        // A "local-backup:" row names the content hash in its event id.
        return clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? AND "
                                            "event_id LIKE 'local-backup:' || ? || ':%' AND status = 'pending'"),
                             {relative, hash});
    }

    // Declared before clinic so that it is destroyed after it: the clinic is closed before its
    // folder is deleted.
    QTemporaryDir dir;
    std::unique_ptr<Clinic> clinic;
    QString prefix;
};

TEST_F(ImportMediaRepairTest, AMissingFileComesBackAtItsRecordedPathWithItsRecoveryQueued)
{
    const QByteArray bytes = photo(1, 80'000);
    const QString relative = documentWithoutItsFile(*clinic, QStringLiteral("r1"), bytes);
    // Read after the file is gone and before the repair, so the later comparison covers just what
    // the repair does to the row.
    const QString before = clinic->device.text(QStringLiteral("SELECT updated_at FROM local_documents WHERE id = 'r1'"));

    EXPECT_EQ(restore(QStringLiteral("r1"), relative, bytes), clinicalMediaContentHash(bytes));
    EXPECT_EQ(clinic->plainOf(relative), std::optional<QByteArray>(bytes));
    // A finished repair leaves no trace of its own: the record is deleted as its last step, and
    // the staging file has become the media file by a rename.
    EXPECT_EQ(clinic->records(prefix), 0);
    EXPECT_EQ(clinic->stagingFiles(), QStringList());
    EXPECT_EQ(queued(relative, clinicalMediaContentHash(bytes)), 1);
    EXPECT_EQ(clinic->device.text(QStringLiteral("SELECT updated_at FROM local_documents WHERE id = 'r1'")), before)
        << "the document row itself is never written";

    // A document that accepted no media version takes whatever the export holds; an empty
    // deletion time is a live row, as the document store reads it.
    const QString open = documentWithoutItsFile(*clinic, QStringLiteral("r2"), photo(2));
    // With the hash cleared there is no accepted version to compare with, so photo(3) is taken
    // although photo(2) was filed. With the hash in place, other content is refused, as the next
    // test shows.
    clinic->device.db()->execute(
        QStringLiteral("UPDATE local_documents SET media_content_hash = NULL, deleted_at = '' WHERE id = 'r2'"));
    EXPECT_EQ(restore(QStringLiteral("r2"), open, photo(3)), clinicalMediaContentHash(photo(3)));
    EXPECT_EQ(clinic->plainOf(open), std::optional<QByteArray>(photo(3)));
}

TEST_F(ImportMediaRepairTest, ARefusedRepairWritesNothing)
{
    const QByteArray bytes = photo(4);
    const QString relative = documentWithoutItsFile(*clinic, QStringLiteral("r1"), bytes);
    // A second document with the same bytes but its own path. It serves the case of an owner that
    // doesn't match the path and the case of an occupied destination.
    const QString present = documentWithoutItsFile(*clinic, QStringLiteral("r2"), bytes);
    {
        // The inner block closes the file, and so flushes it, before any repair looks at the
        // destination.
        QFile standing(clinic->fileOf(present));
        ASSERT_TRUE(standing.open(QIODevice::WriteOnly));
        standing.write("something already stands here");
    }
    // Edits a copy of r1's row and leaves the database alone, so a refusal in these cases comes
    // from the owner that was passed in.
    const auto withOwner = [&](const std::function<void(JsonObject&)>& edit) {
        JsonObject owner = clinic->owner(QStringLiteral("r1"));
        edit(owner);
        return owner;
    };
    struct Case {
        const char* name;
        JsonObject owner;
        QString path;
        QByteArray bytes;
        QString sql;  // run before the repair, undone after it
        QString undo;
        QString message;
    };
    const QString invalid = QStringLiteral("import_media_repair_owner_invalid");
    const QString changed = QStringLiteral("import_media_repair_owner_changed");
    // The owners are read while this list is built, before any case's SQL runs. So in the
    // edited-row case the owner still carries the old file name while the database says
    // renamed.jpg. An owner unfit in itself gives the invalid message; a sound owner that the
    // database no longer bears out gives the changed message.
    const std::vector<Case> cases = {
        {"empty bytes", clinic->owner(QStringLiteral("r1")), relative, QByteArray(), {}, {}, invalid},
        {"an owner without its media hash", withOwner([](JsonObject& o) { o.remove(QStringLiteral("media_content_hash")); }),
         relative, bytes, {}, {}, invalid},
        {"an owner of another path", clinic->owner(QStringLiteral("r2")), relative, bytes, {}, {}, invalid},
        {"a path of another patient",
         withOwner([](JsonObject& o) { o.insert(QStringLiteral("patient_id"), JsonValue(QStringLiteral("P99"))); }),
         relative, bytes, {}, {}, invalid},
        {"a deleted owner",
         withOwner([](JsonObject& o) { o.insert(QStringLiteral("deleted_at"), JsonValue(QStringLiteral("2026-12-15"))); }),
         relative, bytes, {}, {}, invalid},
        {"other content than the accepted version", clinic->owner(QStringLiteral("r1")), relative, photo(5), {}, {},
         QStringLiteral("the export conflicts with the accepted media version; keep the export")},
        {"a file standing at the destination", clinic->owner(QStringLiteral("r2")), present, bytes, {}, {},
         QStringLiteral("destination media changed; keep the export")},
        {"the row edited since it was read", clinic->owner(QStringLiteral("r1")), relative, bytes,
         QStringLiteral("UPDATE local_documents SET file_name = 'renamed.jpg' WHERE id = 'r1'"),
         QStringLiteral("UPDATE local_documents SET file_name = 'r1.jpg' WHERE id = 'r1'"), changed},
        {"a document tombstone", clinic->owner(QStringLiteral("r1")), relative, bytes,
         QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('tombstone_document_r1', 'x')"),
         QStringLiteral("DELETE FROM device_settings WHERE key = 'tombstone_document_r1'"), changed},
        {"a patient number two live patients hold", clinic->owner(QStringLiteral("r1")), relative, bytes,
         QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES ('1234', 'Another Asha')"),
         QStringLiteral("DELETE FROM patients WHERE patient_number = '1234'"), changed},
    };
    // The cases share one clinic, so the undo has to run before the next case starts. Otherwise a
    // tombstone left behind by one case would decide the result of the following ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.sql.isEmpty())
            clinic->device.db()->execute(c.sql);
        EXPECT_EQ(thrownMessage<HalvyraError>([&] {
                      (void)ImportMediaRepair::restore(clinic->env(), clinic->binding(), c.owner, c.bytes, c.path);
                  }),
                  c.message);
        if (!c.undo.isEmpty())
            clinic->device.db()->execute(c.undo);
        // Zero records and no staging files show that these refusals come before the first durable
        // step, unlike the refusal at publication tested further down, which leaves both behind.
        EXPECT_EQ(clinic->records(prefix), 0);
        EXPECT_EQ(clinic->stagingFiles(), QStringList());
        EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(relative)));
        EXPECT_EQ(queued(relative, clinicalMediaContentHash(bytes)), 0);
    }
    // With every condition back, the same repair goes through.
    EXPECT_EQ(restore(QStringLiteral("r1"), relative, bytes), clinicalMediaContentHash(bytes));
}

TEST_F(ImportMediaRepairTest, AnUnfinishedRepairOwnsItsPathUntilReconcileResumesIt)
{
    const QByteArray bytes = photo(6);
    const QString relative = documentWithoutItsFile(*clinic, QStringLiteral("r1"), bytes);
    // At this point the record and a complete staging file exist, but the recovery row isn't
    // queued and nothing has been renamed. The reconcile below therefore has to do both, which the
    // final checks confirm.
    clinic->fault = failAt(QStringLiteral("repair.staging_written"));
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)restore(QStringLiteral("r1"), relative, bytes); }),
              QStringLiteral("test_stopped_at_repair.staging_written"));
    clinic->fault = {};
    ASSERT_EQ(clinic->records(prefix), 1);
    ASSERT_EQ(clinic->stagingFiles().size(), 1);

    // The same content for the same owner is still refused, because the earlier staging copy is
    // whole and can be finished. A half-written copy doesn't block a new repair, as the next test
    // shows.
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)restore(QStringLiteral("r1"), relative, bytes); }),
              QStringLiteral("an unfinished repair already owns this path"));

    // The next import's start finishes it from its own staging copy, without the export.
    ImportMediaRepair::reconcile(clinic->env(), clinic->binding());
    EXPECT_EQ(clinic->plainOf(relative), std::optional<QByteArray>(bytes));
    EXPECT_EQ(clinic->records(prefix), 0);
    EXPECT_EQ(clinic->stagingFiles(), QStringList());
    EXPECT_EQ(queued(relative, clinicalMediaContentHash(bytes)), 1);
}

TEST_F(ImportMediaRepairTest, ABrokenOffRepairIsPassedOverAndKeptOnceAnotherFileStandsAtItsPath)
{
    const QByteArray bytes = photo(7);
    const QString relative = documentWithoutItsFile(*clinic, QStringLiteral("r1"), bytes);
    // Leaves a record whose staging file is incomplete, so it can't be resumed from its own copy.
    clinic->fault = failAt(QStringLiteral("repair.staging_half_written"));
    EXPECT_NE(thrownMessage<StateError>([&] { (void)restore(QStringLiteral("r1"), relative, bytes); }),
              QStringLiteral("<accepted>"));
    clinic->fault = {};
    // The keys are kept, not just their number, so that the later comparisons prove it is this
    // same record that survives and not one left by the second repair.
    const QStringList broken = clinic->recordKeys(prefix);
    ASSERT_EQ(broken.size(), 1);
    const QStringList brokenStaging = clinic->stagingFiles();
    ASSERT_EQ(brokenStaging.size(), 1);

    // Same content, same owner, a write that broke off: a new repair stages afresh.
    EXPECT_EQ(restore(QStringLiteral("r1"), relative, bytes), clinicalMediaContentHash(bytes));
    EXPECT_EQ(clinic->plainOf(relative), std::optional<QByteArray>(bytes));
    // The second repair added and removed its own record beside the old one, so both can exist for
    // one path at the same time.
    EXPECT_EQ(clinic->recordKeys(prefix), broken);

    // The file now at the path carries other sealed bytes than the broken-off record's: that
    // repair publishes nothing, and its record and staging file stay for review.
    ImportMediaRepair::reconcile(clinic->env(), clinic->binding());
    // A broken-off record is cleared when nothing stands at its path, as the next test shows. Here
    // a file does, so the outcome is the opposite: record and staging file are both kept.
    EXPECT_EQ(clinic->recordKeys(prefix), broken);
    EXPECT_EQ(clinic->stagingFiles(), brokenStaging);
    EXPECT_EQ(clinic->plainOf(relative), std::optional<QByteArray>(bytes)) << "the repaired file is left alone";
}

TEST_F(ImportMediaRepairTest, EightStuckRepairsStopFurtherRepairsUntilReconcileSettlesTheBrokenOffOnes)
{
    QStringList paths;
    // Makes one document more than the limit: with a limit of 8 these are s0 to s8, holding
    // photo(10) to photo(18). The extra one, s8, is for the repair that must be turned away.
    for (int i = 0; i < ImportMediaRepair::kMaxPendingRecords + 1; ++i)
        paths << documentWithoutItsFile(*clinic, QStringLiteral("s%1").arg(i), photo(10 + i));
    // Seven repairs broke off mid-write, one staged completely and then lost its document.
    for (int i = 0; i < ImportMediaRepair::kMaxPendingRecords; ++i) {
        // For i = 7 the fault comes after the staging file is whole, for 0 to 6 while it is half
        // written. The two kinds must end differently in the reconcile.
        const bool last = i == ImportMediaRepair::kMaxPendingRecords - 1;
        clinic->fault = failAt(last ? QStringLiteral("repair.staging_written") : QStringLiteral("repair.staging_half_written"));
        EXPECT_NE(thrownMessage<StateError>([&] { (void)restore(QStringLiteral("s%1").arg(i), paths.at(i), photo(10 + i)); }),
                  QStringLiteral("<accepted>"));
    }
    clinic->fault = {};
    // Added after s7 has staged. An earlier tombstone would make restore refuse s7 at once,
    // leaving no record and one stuck repair too few to reach the limit.
    clinic->device.db()->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('tombstone_document_s7', 'x')"));
    // Fixes the limit at 8. The ids s7 and s8 and the indexes 7 and 8 in this test are written out
    // by number and depend on it, so they have to change along with the constant.
    EXPECT_EQ(clinic->records(prefix), 8);
    const QString ninth = QStringLiteral("s8");
    // The ninth document has no record of its own; it is refused because the limit counts the
    // unfinished repairs of all documents in the clinic.
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)restore(ninth, paths.at(8), photo(18)); }),
              QStringLiteral("unfinished media repairs need review"));

    // Finds the record of s7 by the media path inside its stored value, so the test doesn't depend
    // on how the keys are formed.
    QString tombstoned;
    for (const QString& key : clinic->recordKeys(prefix))
        if (clinic->device.text(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key})
                .contains(paths.at(7)))
            tombstoned = key;
    ASSERT_FALSE(tombstoned.isEmpty());

    // The seven broken-off repairs settle as ones that never staged; the tombstoned document's
    // repair is no longer authorised, so its record and intact staging file stay for review.
    ImportMediaRepair::reconcile(clinic->env(), clinic->binding());
    // Going from eight records to one also frees the limit, which is why the ninth repair below
    // succeeds although one record is still kept.
    EXPECT_EQ(clinic->recordKeys(prefix), QStringList{tombstoned});
    const QStringList kept = clinic->stagingFiles();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(kept.first().contains(QStringLiteral("s7_scan.jpg.vaskeron-repair-"))) << kept.first().toStdString();
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(paths.at(7)))) << "a tombstoned document's file is not put back";
    ImportMediaRepair::reconcile(clinic->env(), clinic->binding());
    EXPECT_EQ(clinic->recordKeys(prefix), QStringList{tombstoned}) << "the next reconcile keeps it too";
    EXPECT_EQ(clinic->stagingFiles(), kept);
    EXPECT_EQ(restore(ninth, paths.at(8), photo(18)), clinicalMediaContentHash(photo(18)));
    EXPECT_EQ(restore(QStringLiteral("s0"), paths.at(0), photo(10)), clinicalMediaContentHash(photo(10)))
        << "a repair that broke off is simply made again from the export";
}

TEST_F(ImportMediaRepairTest, ARepairThatPublishIfLiveRefusesKeepsItsRecordAndStagingFile)
{
    const QByteArray bytes = photo(8);
    const QString relative = documentWithoutItsFile(*clinic, QStringLiteral("r1"), bytes);
    // Unlike a tombstone, this barrier doesn't stop restore at its first checks. The repair writes
    // its record and staging file and is refused only when it tries to publish, so there is
    // something to keep.
    clinic->device.db()->execute(
        QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                       "source_device_id, event_id) VALUES (?, ?, '2026-12-16T10:00:00.000000Z', '1-0-other', 'other', "
                       "'evt-erase')"),
        {media_clinic::kTenant, kPatient});
    EXPECT_EQ(thrownMessage<FormatError>([&] { (void)restore(QStringLiteral("r1"), relative, bytes); }),
              QStringLiteral("media recovery was refused because the document, file or clinic changed; keep the export"));
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(relative)));
    // Both belong to the repair: the next reconcile resumes or settles them, and while the
    // erasure barrier stands it publishes nothing and keeps them.
    const QStringList record = clinic->recordKeys(prefix);
    ASSERT_EQ(record.size(), 1);
    const QStringList staged = clinic->stagingFiles();
    ASSERT_EQ(staged.size(), 1);
    const QString value = clinic->device.text(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {record.first()});
    // Element 2 of the record's JSON array is the hash of the sealed file, not the content hash of
    // the plain bytes, so it can be compared with the staging file as it lies on disk. The kill
    // test reads the same position; a new record layout has to change both.
    const QString sealedHash = JsonReader::read(value.toUtf8()).value.toArray().at(2).toString();
    EXPECT_EQ(ImportMediaChecks::fileFingerprint(staged.first()), sealedHash) << "the staging copy is whole";

    ImportMediaRepair::reconcile(clinic->env(), clinic->binding());
    EXPECT_EQ(clinic->recordKeys(prefix), record);
    EXPECT_EQ(clinic->stagingFiles(), staged);
    EXPECT_FALSE(QFileInfo::exists(clinic->fileOf(relative)));
}

// Shared by the kill test and its child, which run as separate processes and receive just a folder
// and a step name. The id and photo(9, 150'000) must therefore agree on both sides.
const QString kKilledId = QStringLiteral("k1");

}  // namespace

// The victim process of the kill test. In an ordinary run it has no role and skips itself; with a
// role, it opens the prepared folder and repairs the document until the named step ends the
// process.
TEST(ImportMediaRepairKill, Child)
{
    const QString step = TestChildProcess::role();
    if (step.isEmpty())
        GTEST_SKIP() << "run by the kill test";
    Clinic clinic(qEnvironmentVariable("HALVYRA_IMPORT_REPAIR_KILL_DIR"));
    // Killing the process here, instead of throwing as failAt does, means no destructor or error
    // handling runs. What remains is what had already reached the disk and the database.
    clinic.fault = [step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    };
    const JsonObject owner = clinic.owner(kKilledId);
    (void)ImportMediaRepair::restore(clinic.env(), clinic.binding(), owner, photo(9, 150'000),
                                     owner.value(QStringLiteral("file_path")).toString());
    // Reached when the repair completes without reporting the step, for example after a step was
    // renamed. Without it, a wrong name in the table could look like a repair that survived.
    FAIL() << "the repair passed " << step.toStdString() << " without reaching it";
}

TEST(ImportMediaRepairKill, ARepairKilledAfterEachStepIsResumedOrSettledByTheNextReconcile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tmpl = dir.path() + QStringLiteral("/template");
    const QByteArray bytes = photo(9, 150'000);
    QString relative;
    {
        // The scope closes this clinic before its folder is copied, so the copies aren't taken
        // from a database that is still open.
        Clinic clinic(tmpl);
        clinic.addPatient(kPatient, QStringLiteral("Asha Rao"));
        relative = documentWithoutItsFile(clinic, kKilledId, bytes);
    }
    // Describes the staging file after the kill: absent, present with a fingerprint that differs
    // from the record's sealed hash, or present and matching it.
    enum class Staging { none, partial, intact };
    struct Step {
        const char* name;
        bool record;
        Staging staging;
        bool placed;     // the file stands at the document's path after the kill
        bool recovered;  // after the reconcile, without the export
    };
    // The rows follow the order in which a repair works. Recovery without the export becomes
    // possible at repair.staging_written, when a whole copy first exists. The rename turns that
    // copy into the media file, so from repair.renamed on there is no staging file but the file is
    // placed. After repair.record_deleted the reconcile has nothing left to do.
    const std::vector<Step> steps = {
        {"repair.record_inserted", true, Staging::none, false, false},
        {"repair.staging_half_written", true, Staging::partial, false, false},
        {"repair.staging_written", true, Staging::intact, false, true},
        {"repair.recovery_queued", true, Staging::intact, false, true},
        {"repair.renamed", true, Staging::none, true, true},
        {"repair.record_deleted", false, Staging::none, true, true},
    };
    const QString prefix = ImportMediaRepair::keyPrefix(media_clinic::kTenant);
    const QString hash = clinicalMediaContentHash(bytes);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // A copy of the template for each step, so that what one killed repair leaves behind can't
        // affect the next.
        const QString folder = dir.path() + u'/' + QString::fromLatin1(s.name);
        TestChildProcess::copyFolder(tmpl, folder);
        const TestChildProcess::Result run =
            TestChildProcess::run(kChildTest, QString::fromLatin1(s.name), {{kFolderVariable, folder}});
        // The child must have died at the step; if it ran to its end, the states checked below
        // would mean nothing. Its output is printed to show why.
        ASSERT_FALSE(run.finished) << run.output.toStdString();

        Clinic clinic(folder);
        EXPECT_EQ(clinic.records(prefix), s.record ? 1 : 0);
        const QStringList staged = clinic.stagingFiles();
        EXPECT_EQ(staged.size(), s.staging == Staging::none ? 0 : 1);
        // EXPECT doesn't stop the test, so the size is checked again here before first() is called
        // on a list that might be empty.
        if (s.staging != Staging::none && staged.size() == 1) {
            const QString value =
                clinic.device.text(QStringLiteral("SELECT value FROM device_settings WHERE key GLOB ?"), {prefix + u'*'});
            const QString sealedHash = JsonReader::read(value.toUtf8()).value.toArray().at(2).toString();
            // Compares two truth values: an intact copy has to match the record's hash, and a
            // partial one has to differ from it.
            EXPECT_EQ(ImportMediaChecks::fileFingerprint(staged.first()) == sealedHash, s.staging == Staging::intact);
        }
        EXPECT_EQ(QFileInfo::exists(clinic.fileOf(relative)), s.placed);

        ImportMediaRepair::reconcile(clinic.env(), clinic.binding());

        // No step leaves anything behind here, since the document is still live and no foreign
        // file stands at its path, the conditions under which the tests above keep a record.
        EXPECT_EQ(clinic.records(prefix), 0);
        EXPECT_EQ(clinic.stagingFiles(), QStringList());
        if (s.recovered) {
            EXPECT_EQ(clinic.plainOf(relative), std::optional<QByteArray>(bytes));
            // Exactly one row is expected, whatever its status. After a kill at
            // repair.recovery_queued the row already exists, so a resume that queued it again
            // would give 2.
            EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? AND "
                                                  "event_id LIKE 'local-backup:' || ? || ':%'"),
                                   {relative, hash}),
                      1);
        } else {
            // A partial or absent staging copy must not end up as the media file: the reconcile
            // drops the record and leaves the path empty, and the repair that follows shows the
            // path is free again.
            EXPECT_FALSE(QFileInfo::exists(clinic.fileOf(relative)));
            // Nothing was left to resume: the next run with the export repairs it afresh.
            EXPECT_EQ(ImportMediaRepair::restore(clinic.env(), clinic.binding(), clinic.owner(kKilledId), bytes, relative),
                      hash);
            EXPECT_EQ(clinic.plainOf(relative), std::optional<QByteArray>(bytes));
        }
    }
}
