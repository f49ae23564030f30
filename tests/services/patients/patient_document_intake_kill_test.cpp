// Document intake killed by SIGKILL at a step chosen by a seeded generator, 20 times, each a
// child process storing 20 photos into the same device folder (its secrets in a file so that the
// next process finds them). After every kill: each document row has its sealed file, which opens
// to bytes of the row's content hash, and every file offered to peers has its row.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_document_intake.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"
#include "support/test_folder_database.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

namespace {

// Runs one test body in two roles: the parent makes the photos and starts a child twenty times,
// and the child files them through the intake until it kills itself at the given step. Both open a
// Device over the same folder, so rows, sealed files and the offer log pile up from run to run and
// are checked whole after each kill. The parent hands this name over to start the child, so it has
// to match the suite and test name below exactly.
const char* const kTestName = "DocumentIntakeKillTest.KilledAtAnyStepLeavesNoRowWithoutItsFileAndOffersOnlyRecordedFiles";

// Members are destroyed in reverse order, so the service goes before dbFeatures, whose features it
// was built with.
struct Device {
    explicit Device(const QString& folder)
    {
        QDir().mkpath(folder);
        service = std::make_unique<LocalDbService>(TestFolderDatabase::dependencies(folder), dbFeatures.features());
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        // The first process to open the folder writes the binding; later ones, parent or child,
        // find it stored and keep it.
        if (!service->tenantBindingRecords().read()) {
            TenantBindingRecord binding;
            binding.clinicCode = QStringLiteral("CLINIC7");
            binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
            binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
            service->tenantBindingRecords().write(binding);
            service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        }
        (void)service->getDeviceId();
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1234")));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        service->patients().upsertPatient(fields);
    }
    // The bound media environment was built over this service, so it is unbound before the
    // database closes and the service is destroyed.
    ~Device()
    {
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
    }
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
};

// The child: stores the 20 photos of HALVYRA_KILL_FOLDER with a SIGKILL at step HALVYRA_KILL_AT.
void runChild()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int killAt = qEnvironmentVariableIntValue("HALVYRA_KILL_AT");
    Device device(folder);
    PatientDocumentIntake::Dependencies deps = PatientDocumentIntake::dependenciesFor(*device.service);
    int steps = 0;
    // Counts across the whole run, not per photo. With killAt 8, photo 1 uses steps 1 to 5, photo
    // 2 is sealed between 6 and 7, and the process dies at 8 with that file on disk and no row.
    auto step = [&] {
        if (++steps == killAt)
            TestChildProcess::killSelf();
    };
    // The real step is copied out first and captured by value; calling deps.writeSealed from its
    // own replacement would recurse without end.
    auto seal = deps.writeSealed;
    deps.writeSealed = [&, seal](const QString& file, const QString& relative, const QByteArray& bytes) {
        step();
        seal(file, relative, bytes);
        step();
    };
    auto record = deps.record;
    deps.record = [&, record](const QString& id, const QString& name, const QString& relative, const QString& patient,
                              const QString& hash, std::function<bool()> guard) {
        step();
        const bool written = record(id, name, relative, patient, hash, guard);
        // A kill here leaves a committed row that was never offered, which the parent accepts: it
        // checks offers against rows, not rows against offers.
        step();
        return written;
    };
    deps.offerToPeers = [&](const QString& relative, const QByteArray&) {
        QFile log(folder + QStringLiteral("/offered.txt"));
        log.open(QIODevice::Append);
        log.write(relative.toUtf8() + '\n');
        // Closing hands QFile's buffer to the system before the kill point, so a line logged here
        // survives the SIGKILL.
        log.close();
        step();
    };
    QStringList paths;
    for (int i = 0; i < 20; ++i)
        paths << folder + QStringLiteral("/pick_%1.jpg").arg(i);
    const PatientDocumentIntake intake(deps);
    (void)intake.run(paths, QStringLiteral("P1234"), [] { return true; });
    // Reached only when no kill happened; the parent's failure message then shows how many steps
    // there really were.
    std::printf("STEPS=%d\n", steps);
}

TEST(DocumentIntakeKillTest, KilledAtAnyStepLeavesNoRowWithoutItsFileAndOffersOnlyRecordedFiles)
{
    if (TestChildProcess::role() == QStringLiteral("store")) {
        runChild();
        return;
    }
    // A child started in some other role must not fall through and act as the parent.
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/device");
    QDir().mkpath(folder);
    for (int i = 0; i < 20; ++i) {
        QImage image(1600, 1200, QImage::Format_RGB32);
        // Hues run 0, 17, 34 up to 323, so no two of the 20 photos share a colour.
        image.fill(QColor::fromHsv((i * 17) % 360, 60, 240));
        image.save(folder + QStringLiteral("/pick_%1.jpg").arg(i), "JPEG", 85);
    }
    // 20 photos make 5 steps each (seal in and out, record in and out, offer; the upload is
    // queued in the record's commit): kill points anywhere in the run.
    std::mt19937 random(58);
    // Both ends are included. The child counts from 1, so a 0 would never match and the run would
    // finish.
    std::uniform_int_distribution<int> point(1, 20 * 5);
    qsizetype rows = 0;
    qsizetype offers = 0;
    for (int run = 0; run < 20; ++run) {
        const int killAt = point(random);
        const TestChildProcess::Result result =
            TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("store"),
                                  {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
                                   {QStringLiteral("HALVYRA_KILL_AT"), QString::number(killAt)}});
        // A child that finishes was not killed, so the checks below would prove nothing about its
        // kill point.
        ASSERT_FALSE(result.finished) << "run " << run << " at step " << killAt << ": " << result.output.toStdString();

        // Scoped to the loop body, so the parent has closed the database before the next child
        // opens the folder.
        Device device(folder);
        QSet<QString> recorded;
        for (const SyncStoredRow& row : device.service->localDocuments().getLocalDocumentsForPatient(QStringLiteral("P1234"))) {
            const QString relative = row.value(QStringLiteral("file_path_relative")).json().toString();
            recorded.insert(relative);
            const auto plain = ClinicalMediaStore::readFile(row.value(QStringLiteral("file_path")).json().toString(), relative);
            ASSERT_TRUE(plain) << "run " << run << ": no sealed file for " << relative.toStdString();
            EXPECT_EQ(clinicalMediaContentHash(plain->view()), row.value(QStringLiteral("media_content_hash")).json().toString())
                << "run " << run;
        }
        // Every row's upload is queued (it is written in the row's commit).
        QSet<QString> queued;
        for (const auto& row : device.service->database()->query(QStringLiteral("SELECT file_path FROM upload_queue")))
            queued.insert(row.at(0).toText());
        for (const QString& relative : recorded)
            EXPECT_TRUE(queued.contains(relative)) << "run " << run << ": no upload queued for " << relative.toStdString();
        QFile offered(folder + QStringLiteral("/offered.txt"));
        // The log is appended to by every child and reread from the start each time, so the count
        // restarts here instead of adding up.
        offers = 0;
        if (offered.open(QIODevice::ReadOnly))
            for (const QByteArray& line : offered.readAll().split('\n'))
                if (!line.isEmpty()) {
                    // Splitting after the last newline yields an empty piece, which is not an
                    // offer. A log that does not exist yet, as after a first kill at step 4 or
                    // earlier, leaves the count at 0.
                    ++offers;
                    EXPECT_TRUE(recorded.contains(QString::fromUtf8(line))) << "run " << run << ": offered without a row";
                }
        rows = recorded.size();
    }
    // The runs filed documents between their kills (the checks above were not made on nothing).
    EXPECT_GT(rows, 100);
    // Kill points average about 50 of 100 steps, so roughly 10 photos a run and 200 over 20 runs;
    // 100 leaves room for an unlucky sequence. Passing it also needs the same 20 picks to be filed
    // anew in each run.
    EXPECT_GT(offers, 100);
}

}  // namespace
