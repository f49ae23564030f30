/*
 * Runs an import in a child process that kills itself at a chosen point, then imports the same
 * bundle again in the parent and checks that the clinic ends up complete and without duplicates.
 * Two suites share this pattern: one picks the point by the name of a media step, the other by the
 * number of a durable write. The test called Child in each suite is the body of the child process
 * and skips itself when it has no role. The parent prepares template folders holding a bundle and
 * a clinic, copies one for each kill, and passes the copy's path in an environment variable.
 */
#include "services/legacy_import/vaskeron_import_service.h"

#include "import_media_clinic.h"
#include "vaskeron_bundle_writer.h"

#include "services/legacy_import/import_media_publication.h"
#include "services/legacy_import/import_media_repair.h"
#include "runtime/durable_write_hook.h"
#include "support/test_child_process.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

// An import killed after each durable step of a media file's publication or repair: the next
// import settles what the kill left (its start reconciles both kinds of record) and files the
// document exactly once, with its file.

using import_media::Clinic;

namespace {
// Must stay equal to the suite and test name of the child test below, since the parent asks for
// the child by this text.
const QString kChildTest = QStringLiteral("VaskeronImportKill.Child");
// The child tests read this variable through a literal of their own, so both spellings have to
// change together.
const QString kFolderVariable = QStringLiteral("HALVYRA_VASKERON_IMPORT_KILL_DIR");

// Called once to fill the bundle and again to give the expected content, so the comparisons hold
// only while equal arguments give equal bytes.
QByteArray scan() { return QByteArray("\xFF\xD8\xFF") + import_media::photo(3, 90'000); }

// One patient and one document, K1, which is enough to take a single file through every media
// step. The columns id, doc_type and file_name are not in the writer's starting header for
// documents, so adding the row appends them.
void writeBundle(const QString& folder)
{
    VaskeronBundleWriter b;
    b.row(QStringLiteral("patients.csv"), {{QStringLiteral("id"), QStringLiteral("1")},
                                           {QStringLiteral("patient_number"), import_media::kPatient},
                                           {QStringLiteral("patient_name"), QStringLiteral("Asha Rao")},
                                           {QStringLiteral("mobile_number"), QStringLiteral("9876543210")}});
    b.row(QStringLiteral("local_documents.csv"), {{QStringLiteral("id"), QStringLiteral("K1")},
                                                  {QStringLiteral("patient_id"), import_media::kPatient},
                                                  {QStringLiteral("file_path"), import_media::kPatient + QStringLiteral("/k1.jpg")},
                                                  {QStringLiteral("file_present"), QStringLiteral("yes")},
                                                  {QStringLiteral("doc_type"), QStringLiteral("document")},
                                                  {QStringLiteral("file_name"), QStringLiteral("k1.jpg")}});
    // The key has to be the same text as file_path in the row above: that is how the row and its
    // file are matched.
    b.media.insert(import_media::kPatient + QStringLiteral("/k1.jpg"), scan());
    b.writeFolder(folder);
}
}  // namespace

TEST(VaskeronImportKill, Child)
{
    const QString step = TestChildProcess::role();
    if (step.isEmpty())
        GTEST_SKIP() << "run by the kill test";
    const QString folder = qEnvironmentVariable("HALVYRA_VASKERON_IMPORT_KILL_DIR");
    Clinic clinic(folder + QStringLiteral("/clinic"));
    auto service = VaskeronImportService::instance();
    ASSERT_TRUE(service);
    // The kill happens inside the import's own callback, so the code after the step, including
    // destructors that would tidy up, does not get to run.
    service->setMediaFaultPoint([step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    });
    (void)service->importFrom(folder + QStringLiteral("/bundle"));
    // Reached only when the import returned, which means that no fault point carried the name in
    // `step`, for instance after a step was renamed in the service but not in the list below.
    FAIL() << "the import passed " << step.toStdString() << " without reaching it";
}

TEST(VaskeronImportKill, AnImportKilledAfterEachMediaStepIsSettledByTheNextImport)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two saved clinics: one before any import (for the publication's steps), one whose import
    // went through and whose media file was lost since (for the repair's).
    const QString fresh = dir.path() + QStringLiteral("/fresh");
    const QString lost = dir.path() + QStringLiteral("/lost");
    writeBundle(fresh + QStringLiteral("/bundle"));
    { Clinic clinic(fresh + QStringLiteral("/clinic")); }
    // The block above closes the clinic first, so no open database is copied. The copy also has to
    // come before the import below, or `fresh` and `lost` would not both start from an empty
    // clinic.
    TestChildProcess::copyFolder(fresh, lost);
    QString lostPath;
    {
        Clinic clinic(lost + QStringLiteral("/clinic"));
        // This import runs in the parent with no fault point and goes through. Removing the media
        // file afterwards leaves row K1 pointing at nothing, which is the state a repair starts
        // from.
        const ImportReport r = VaskeronImportService::instance()->importFrom(lost + QStringLiteral("/bundle"));
        ASSERT_EQ(r.documents, 1) << r.failures.join(u'\n').toStdString();
        lostPath = clinic.device.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'K1'"));
        ASSERT_TRUE(QFile::remove(clinic.fileOf(lostPath)));
    }

    // The name serves as the child's role and as the folder name of the copy. `from` points at one
    // of the two template paths above, which outlive the list.
    struct Step {
        const char* name;
        const QString* from;
        bool repair;
    };
    // Publication steps start from `fresh`, where K1 has no row yet; repair steps start from
    // `lost`, where the row stands without its file.
    const std::vector<Step> steps = {
        {"publication.record_inserted", &fresh, false},
        {"publication.staging_half_written", &fresh, false},
        {"publication.staging_written", &fresh, false},
        {"publication.renamed", &fresh, false},
        {"repair.record_inserted", &lost, true},
        {"repair.staging_half_written", &lost, true},
        {"repair.staging_written", &lost, true},
        {"repair.recovery_queued", &lost, true},
        {"repair.renamed", &lost, true},
        {"repair.record_deleted", &lost, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // A separate copy for each step keeps the remains of one kill from reaching the next step
        // or the template.
        const QString folder = dir.path() + u'/' + QString::fromLatin1(s.name);
        TestChildProcess::copyFolder(*s.from, folder);
        const TestChildProcess::Result killed =
            TestChildProcess::run(kChildTest, QString::fromLatin1(s.name), {{kFolderVariable, folder}});
        // A child that ended by itself was not killed at the step, and the checks below would then
        // prove nothing about it, so the test stops here.
        ASSERT_FALSE(killed.finished) << killed.output.toStdString();

        Clinic clinic(folder + QStringLiteral("/clinic"));
        const ImportReport r = VaskeronImportService::instance()->importFrom(folder + QStringLiteral("/bundle"));
        EXPECT_EQ(joined(r.failures), "");
        // Zero would mean that the kill lost the document, two that the second import filed it
        // again beside the first.
        EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = 'K1'")), 1);
        const QString path = clinic.device.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'K1'"));
        EXPECT_EQ(clinic.plainOf(path), std::optional<QByteArray>(scan()));
        // A repair has to put the file back at the path the row already holds. A publication has
        // no earlier path to compare with.
        if (s.repair)
            EXPECT_EQ(path, lostPath);
        // Nothing of the kill is left: no record of either kind, no staging file (one cut short
        // by the kill is the import's own copy of bytes the bundle still holds).
        EXPECT_EQ(clinic.records(ImportMediaPublication::keyPrefix(media_clinic::kTenant)), 0);
        EXPECT_EQ(clinic.records(ImportMediaRepair::keyPrefix(media_clinic::kTenant)), 0);
        EXPECT_EQ(clinic.stagingFiles(), QStringList());
        // The import's patient and its receipt were written once, whatever the kill interrupted.
        EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 1);
        EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM vaskeron_import_receipts")), 1);
    }
}

// The import of a bundle of ZIP parts (the unpacking, forty patients, their appointments and a
// document) killed at its N-th durable write (a page, journal write or sync of the clinic
// database, a chunk of the unpacking), N drawn from a seeded generator over a complete run's
// writes (HALVYRA_WRITE_KILLS kills, HALVYRA_WRITE_KILL_SEED the seed). The clinic opens and
// passes integrity_check, every patient it holds is whole (one row, its receipt), and the next
// import brings in exactly what a complete run does, leaving no unpacking or staging behind.
namespace {
const QString kWriteChildTest = QStringLiteral("VaskeronImportWriteKill.Child");
std::atomic<qint64> gWrites{0};
// Writes are numbered from 1, so -1 matches none of them and the run goes on to its end.
std::atomic<qint64> gKillAt{-1};

void countWrite()
{
    // fetch_add returns the count before this write, so adding 1 gives the write's own number: at
    // the third write it returns 2, and 3 is compared with the target.
    if (gWrites.fetch_add(1) + 1 == gKillAt.load())
        TestChildProcess::killSelf();
}

// Makes patients P100 to P139 with source ids 1 to 40, one appointment for each (A0 to A39), and
// one document for P100. The manifest takes the file's owner from the first part of its path, here
// P100.
void writeZipBundle(const QString& folder)
{
    VaskeronBundleWriter b;
    for (int i = 0; i < 40; ++i) {
        const QString number = QStringLiteral("P%1").arg(100 + i);
        b.row(QStringLiteral("patients.csv"), {{QStringLiteral("id"), QString::number(i + 1)},
                                               {QStringLiteral("patient_number"), number},
                                               {QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)},
                                               {QStringLiteral("mobile_number"), QString::number(9876500000LL + i)}});
        b.row(QStringLiteral("appointments.csv"), {{QStringLiteral("id"), QStringLiteral("A%1").arg(i)},
                                                   {QStringLiteral("patient_id"), number},
                                                   {QStringLiteral("appointment_date"), QStringLiteral("2025-03-04")}});
    }
    // part_file has to name the part that the writer puts media into, photos-1.zip.
    b.row(QStringLiteral("local_documents.csv"), {{QStringLiteral("id"), QStringLiteral("K1")},
                                                  {QStringLiteral("patient_id"), QStringLiteral("P100")},
                                                  {QStringLiteral("file_path"), QStringLiteral("P100/k1.jpg")},
                                                  {QStringLiteral("file_present"), QStringLiteral("yes")},
                                                  {QStringLiteral("doc_type"), QStringLiteral("document")},
                                                  {QStringLiteral("file_name"), QStringLiteral("k1.jpg")},
                                                  {QStringLiteral("part_file"), QStringLiteral("photos-1.zip")}});
    b.media.insert(QStringLiteral("P100/k1.jpg"), scan());
    b.manifest = true;
    b.writeZipParts(folder);
}

// Looks at the full path of each entry, hidden ones included, so whatever lies inside an unpacking
// folder is listed along with the folder. The "-journal" ending is the one SQLite gives its
// rollback journal.
QStringList leftoversUnder(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.next();
        if (name.contains(QLatin1String("_unpacked")) || name.endsWith(QLatin1String("-journal")))
            out.append(QDir(folder).relativeFilePath(name));
    }
    return out;
}
}  // namespace

TEST(VaskeronImportWriteKill, Child)
{
    const QString role = TestChildProcess::role();
    if (role.isEmpty())
        GTEST_SKIP() << "run by the write kill test";
    const QString folder = qEnvironmentVariable("HALVYRA_VASKERON_IMPORT_KILL_DIR");
    // The clinic is opened before the hook is set and the hook is removed before the clinic
    // closes, so write 1 is the first write of the import itself.
    Clinic clinic(folder + QStringLiteral("/clinic"));
    // The role "count" leaves the target at -1 and measures a whole run; otherwise the role is the
    // number of the write to die at.
    if (role != QLatin1String("count"))
        gKillAt.store(role.toLongLong());
    DurableWriteHook::set(&countWrite);
    const ImportReport r = VaskeronImportService::instance()->importFrom(folder + QStringLiteral("/bundle"));
    DurableWriteHook::set(nullptr);
    ASSERT_EQ(r.patients, 40) << joined(r.failures);
    // Written only by a run that reached its end. The parent reads it as the total, or as proof
    // that a child made fewer writes than its target.
    QFile out(folder + QStringLiteral("/writes.txt"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::number(gWrites.load()));
}

TEST(VaskeronImportWriteKill, AnImportKilledAtAnyWriteIsCompletedByTheNextWithNothingLostOrLeft)
{
    QTemporaryDir dir;
    const QString tmpl = dir.path() + QStringLiteral("/template");
    writeZipBundle(tmpl + QStringLiteral("/bundle"));
    { Clinic clinic(tmpl + QStringLiteral("/clinic")); }
    const QString complete = dir.path() + QStringLiteral("/complete");
    TestChildProcess::copyFolder(tmpl, complete);
    const auto counted = TestChildProcess::run(kWriteChildTest, QStringLiteral("count"), {{kFolderVariable, complete}});
    ASSERT_TRUE(counted.passed()) << counted.output.toStdString();
    QFile in(complete + QStringLiteral("/writes.txt"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const qint64 writes = in.readAll().toLongLong();
    // Guards the range drawn from below: a hook that was not called would give 0 writes and an
    // empty range.
    ASSERT_GT(writes, 40);

    bool ok = false;
    int kills = qEnvironmentVariable("HALVYRA_WRITE_KILLS").toInt(&ok);
    // An unset, unreadable, zero or negative setting falls back to 6 kills.
    kills = ok && kills > 0 ? kills : 6;
    const uint seed = qEnvironmentVariable("HALVYRA_WRITE_KILL_SEED").toUInt(&ok);
    // Without a readable seed a fixed one is used, so a plain run can be repeated. A seed of 0 is
    // accepted, because the test is on `ok` and not on the value.
    std::mt19937 random(ok ? seed : 20261231u);
    // Both ends are included, so the first and the last write can be drawn too.
    std::uniform_int_distribution<qint64> at(1, writes);
    for (int k = 0; k < kills; ++k) {
        const qint64 n = at(random);
        const std::string name = "write " + std::to_string(n) + " of " + std::to_string(writes);
        const QString folder = dir.path() + QStringLiteral("/kill%1").arg(k);
        TestChildProcess::copyFolder(tmpl, folder);
        const auto killed = TestChildProcess::run(kWriteChildTest, QString::number(n), {{kFolderVariable, folder}});
        // A run that makes fewer writes than the count run ends before N: then it counted fewer.
        if (killed.finished) {
            QFile own(folder + QStringLiteral("/writes.txt"));
            EXPECT_TRUE(killed.passed() && own.open(QIODevice::ReadOnly) && own.readAll().toLongLong() < n)
                << name << " was not killed: " << killed.output.toStdString();
        }
        {
            // This block closes the clinic before the folder is searched for leftovers, since an
            // open database may still have its journal beside it.
            Clinic clinic(folder + QStringLiteral("/clinic"));
            EXPECT_EQ(clinic.device.text(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok")) << name;
            // Every patient there came with its receipt (the receipts' table comes with the first).
            const bool receipts =
                clinic.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vaskeron_import_receipts'")) > 0;
            // While the receipts table does not exist, the clinic must hold no patients at all.
            // Once it exists the two counts must agree, so a patient saved without its receipt
            // shows up here.
            EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM patients")),
                      receipts ? clinic.count(QStringLiteral("SELECT COUNT(*) FROM vaskeron_import_receipts")) : 0)
                << name;
            const ImportReport r = VaskeronImportService::instance()->importFrom(folder + QStringLiteral("/bundle"));
            EXPECT_EQ(joined(r.failures), "") << name;
            // Patients saved before the kill must be recognised and not added again: if 25 were
            // in, the second import brings the other 15 and the count is still 40.
            EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 40) << name;
            EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM appointments")), 40) << name;
            EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = 'K1'")), 1) << name;
            const QString path = clinic.device.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'K1'"));
            EXPECT_EQ(clinic.plainOf(path), std::optional<QByteArray>(scan())) << name;
            EXPECT_EQ(clinic.stagingFiles(), QStringList()) << name;
        }
        EXPECT_EQ(leftoversUnder(folder).join(u' ').toStdString(), "") << name;
        QDir(folder).removeRecursively();
    }
}
