#include "services/legacy_import/vaskeron_import_service.h"

#include "import_media_clinic.h"
#include "vaskeron_bundle_writer.h"

#include "services/legacy_import/import_media_publication.h"
#include "services/legacy_import/import_media_repair.h"
#include "support/test_child_process.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// An import killed after each durable step of a media file's publication or repair: the next
// import settles what the kill left (its start reconciles both kinds of record) and files the
// document exactly once, with its file.

using import_media::Clinic;

namespace {
const QString kChildTest = QStringLiteral("VaskeronImportKill.Child");
const QString kFolderVariable = QStringLiteral("HALVYRA_VASKERON_IMPORT_KILL_DIR");

QByteArray scan() { return QByteArray("\xFF\xD8\xFF") + import_media::photo(3, 90'000); }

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
    service->setMediaFaultPoint([step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    });
    (void)service->importFrom(folder + QStringLiteral("/bundle"));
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
    TestChildProcess::copyFolder(fresh, lost);
    QString lostPath;
    {
        Clinic clinic(lost + QStringLiteral("/clinic"));
        const ImportReport r = VaskeronImportService::instance()->importFrom(lost + QStringLiteral("/bundle"));
        ASSERT_EQ(r.documents, 1) << r.failures.join(u'\n').toStdString();
        lostPath = clinic.device.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'K1'"));
        ASSERT_TRUE(QFile::remove(clinic.fileOf(lostPath)));
    }

    struct Step {
        const char* name;
        const QString* from;
        bool repair;
    };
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
        const QString folder = dir.path() + u'/' + QString::fromLatin1(s.name);
        TestChildProcess::copyFolder(*s.from, folder);
        const TestChildProcess::Result killed =
            TestChildProcess::run(kChildTest, QString::fromLatin1(s.name), {{kFolderVariable, folder}});
        ASSERT_FALSE(killed.finished) << killed.output.toStdString();

        Clinic clinic(folder + QStringLiteral("/clinic"));
        const ImportReport r = VaskeronImportService::instance()->importFrom(folder + QStringLiteral("/bundle"));
        EXPECT_EQ(joined(r.failures), "");
        EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = 'K1'")), 1);
        const QString path = clinic.device.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'K1'"));
        EXPECT_EQ(clinic.plainOf(path), std::optional<QByteArray>(scan()));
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
