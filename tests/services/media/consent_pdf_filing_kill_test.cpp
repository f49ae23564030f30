// A signed consent form's filing, as the form screens drive it through the program's consent
// persistence, is killed (SIGKILL) after each of its five steps: the intent begun, its hash
// bound (no byte written yet), the sealed PDF written, the intent removed inside the append's
// transaction (not committed), the append committed. The clinic is opened again in this process
// and reconciled, once as the kill left it and once after the patient was erased meanwhile:
//   - begun or bound, no complete file: the intent stays; under an erasure barrier the path is
//     queued for erasure and the intent removed;
//   - the file complete, the append not committed (the transaction that removed the intent
//     rolled back with it): a verified intent and no document; it stays, and a barrier queues
//     and removes it as above;
//   - the append committed: the document exists and the intent is gone, both at once.

#include "support/media_clinic_device.h"

#include "app/clinical_media_filing_services.h"
#include "runtime/json_reader.h"
#include "services/consent/local_patient_consent_form_persistence.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/consent_pdf_filing.h"
#include "services/media/local_document_store.h"
#include "services/patient_number.h"
#include "support/test_child_process.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace {

using media_clinic::Device;
using media_clinic::Peers;

// TestChildProcess::run is given this name to start the Child test below in a process of its own,
// so it has to follow any renaming of that suite or test.
const QString kChildTest = QStringLiteral("ConsentPdfFilingKill.Child");
// The parent passes the clinic folder under this name. The child reads the variable through a
// literal of the same spelling, so the two change together.
const QString kFolderVariable = QStringLiteral("HALVYRA_CONSENT_KILL_DIR");
const QString kDeviceId = QStringLiteral("DEVA1234");
// Parent and child are separate processes and share no variables. The parent finds the child's
// rows by this fixed id, and compares the child's file with the fixed bytes of kPdf.
const QString kDocumentId = QStringLiteral("7d1f0c52-6a3e-4b8f-9c21-5e4d3b2a1f00");
const QString kFileName = QStringLiteral("Consent for extraction.pdf");
const QByteArray kPdf = QByteArray("%PDF-1.7\n% signed consent for extraction, Asha Rao\n") + QByteArray(4000, 'c')
                        + QByteArray("\n%%EOF\n");

// The clinic device opened from its folder with the sealed media store over it and the
// program's consent filing installed.
struct Clinic {
    // The device opens first, because both the media environment and the consent filing are built
    // over its database service.
    explicit Clinic(const QString& folder)
        : device(folder, kDeviceId, clock, std::make_shared<Peers>(QSet<QString>{kDeviceId}), nullptr)
    {
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*device.service));
        consent = ClinicalMediaFilingServices::install(*device.service, consentWork);
    }
    // The body runs before the members are destroyed. Work still in the thread pool therefore ends
    // while the device is open and the store is bound; unbinding first would take the store away
    // from under it.
    ~Clinic()
    {
        QThreadPool::globalInstance()->waitForDone();
        ClinicalMediaStore::bind(nullptr);
    }
    // The documents and storagePaths callbacks capture this Clinic, so the returned object must
    // not outlive it.
    LocalPatientConsentFormPersistence persistence()
    {
        LocalPatientConsentFormPersistence::Dependencies deps;
        deps.documents = [this] { return &device.service->localDocuments(); };
        deps.storagePaths = [this] { return &device.service->storagePaths(); };
        deps.intents = [intents = consent.intents] { return intents; };
        return LocalPatientConsentFormPersistence(deps);
    }
    // The query has no ORDER BY, so its answer is definite only while the clinic holds one
    // patient. The template is given one.
    QString patient() { return device.text(QStringLiteral("SELECT patient_number FROM patients LIMIT 1")); }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return device.count(sql, args); }
    // There are three answers to tell apart: nullopt when no intent row exists, an empty string
    // when the intent is begun but not bound, and otherwise the bound hash.
    std::optional<QString> intentHash(const QString& key)
    {
        const SqlValue v = device.db()->queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key});
        if (v.isNull())
            return std::nullopt;
        return JsonReader::read(v.toText().toUtf8()).value.toObject().value(QStringLiteral("content_hash")).toString();
    }
    // Members are initialised in the order they are declared, and the device's initialiser takes
    // the clock, so clock must stay above device. Likewise consentWork stands above consent and is
    // destroyed after it.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(Instant::fromUtc(2026, 12, 15, 6, 0, 0));
    Device device;
    ClinicalMediaFilingServices::DatabaseWork consentWork;
    ClinicalMediaFilingServices::ConsentFiling consent;
};

// Finds what the child printed for a name. For the line "PATH a/b.pdf" and the name PATH, the
// prefix is "PATH " and mid(5) gives "a/b.pdf". The first matching line wins, and an empty string
// means that the child never printed one.
QString outputValue(const QString& output, const QString& name)
{
    for (const QString& line : output.split(u'\n'))
        if (line.startsWith(name + u' '))
            return line.mid(name.size() + 1).trimmed();
    return QString();
}

}  // namespace

// In an ordinary run of the suite there is no role and this test skips itself. As a child it
// drives one whole filing and kills itself at the step that its role names, so reaching the end is
// a failure.
TEST(ConsentPdfFilingKill, Child)
{
    const QString step = TestChildProcess::role();
    if (step.isEmpty())
        GTEST_SKIP() << "run by the kill test";
    Clinic clinic(qEnvironmentVariable("HALVYRA_CONSENT_KILL_DIR"));
    const QString patient = clinic.patient();
    // Serves as the filing's step hook and is also called directly below. The written and appended
    // steps are reported by the direct calls; the begun, bound and intent_removed steps can come
    // only through the hook.
    const auto stop = [step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    };
    ConsentPdfFiling::setStepHook(stop);
    const LocalPatientConsentFormPersistence persistence = clinic.persistence();
    const QString relative = persistence.generateRelativePath(QStringLiteral("consent-") + kDocumentId + QStringLiteral(".pdf"),
                                                              patient);
    const QString local = persistence.resolveAbsolutePath(relative);
    // Told before the first step: the kill may come inside it.
    const QString expectedKey = ConsentPdfFiling::intentKey(kDocumentId, PatientNumber::canonical(patient),
                                                            media_clinic::kTenant, relative, kFileName);
    std::printf("PATH %s\nKEY %s\n", qPrintable(relative), qPrintable(expectedKey));
    // SIGKILL leaves stdio no chance to flush. Without this call the two lines could be lost in
    // the buffer, and the parent would not know which file and intent to look for.
    std::fflush(stdout);
    const QString key = persistence.beginConsentPdfFilingIntent(kDocumentId, kFileName, patient, relative);
    // The parent works with the key computed in advance, so that has to be the key the filing
    // really uses.
    ASSERT_EQ(key, expectedKey);
    QString bound;
    // The hash is bound to the intent inside this call, before the file's bytes are written, so
    // the kill at consent_pdf_bound comes here. The callback hands out the same hash, which the
    // append needs below.
    persistence.writeFile(local, kPdf, relative, kDocumentId, kFileName, key, patient,
                          [&](const QString& hash) { bound = hash; });
    stop(QStringLiteral("consent_pdf_written"));
    // The intent is removed inside this call's transaction, so the kill at
    // consent_pdf_intent_removed comes before the commit and the removal is undone.
    const LocalDocumentAppendOutcome outcome =
        persistence.fileDocument(local, kFileName, bound, key, kDocumentId, [] { return true; }, patient);
    EXPECT_EQ(outcome, LocalDocumentAppendOutcome::inserted);
    stop(QStringLiteral("consent_pdf_appended"));
    ConsentPdfFiling::setStepHook({});
    // A role that no step reports, for instance after a step was renamed, ends here instead of
    // looking like a completed kill.
    FAIL() << "the filing passed " << step.toStdString() << " without reaching it";
}

// Each step starts from a copy of one template clinic. The folder the kill leaves is copied twice
// more, so the kept and the erased case begin from the same state and do not affect each other.
TEST(ConsentPdfFilingKill, AFilingKilledAfterEachStepIsReconciledToWhatTheCrashListSays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tmpl = dir.path() + QStringLiteral("/template");
    QString patient;
    {
        // The block closes the clinic before its folder is copied, so the copies are taken from a
        // database that is no longer in use.
        Clinic clinic(tmpl);
        patient = clinic.device.service->patients().createPatient(
            SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")},
                          {QStringLiteral("mobile_number"), QStringLiteral("9876543210")}});
    }
    // The hash covers the plain PDF, not the sealed bytes on disk.
    const QString hash = clinicalMediaContentHash(kPdf);

    // What the disk and database must show after the kill. The flags build on each other: a
    // committed append implies a complete file, and a complete file implies a bound hash.
    struct Step {
        const char* name;
        bool boundHash;     // the intent carries the PDF's hash
        bool completeFile;  // the sealed PDF is on disk, whole
        bool committed;     // the append committed
    };
    const std::vector<Step> steps = {
        {"consent_pdf_begun", false, false, false},
        {"consent_pdf_bound", true, false, false},
        {"consent_pdf_written", true, true, false},
        {"consent_pdf_intent_removed", true, true, false},
        {"consent_pdf_appended", true, true, true},
    };
    for (const Step& s : steps) {
        const QString step = QString::fromLatin1(s.name);
        SCOPED_TRACE(s.name);
        const QString killed = dir.path() + u'/' + step;
        TestChildProcess::copyFolder(tmpl, killed);
        const TestChildProcess::Result run = TestChildProcess::run(kChildTest, step, {{kFolderVariable, killed}});
        // A child that finished was skipped, failed or passed its step without dying. The checks
        // below would then judge a state that no kill produced.
        ASSERT_FALSE(run.finished) << run.output.toStdString();
        const QString relative = outputValue(run.output, QStringLiteral("PATH"));
        const QString key = outputValue(run.output, QStringLiteral("KEY"));
        ASSERT_FALSE(relative.isEmpty()) << run.output.toStdString();
        ASSERT_TRUE(ConsentPdfFiling::isIntentKey(key)) << run.output.toStdString();

        for (const bool erased : {false, true}) {
            SCOPED_TRACE(erased ? "the patient erased meanwhile" : "as the kill left it");
            const QString folder = killed + (erased ? QStringLiteral("-erased") : QStringLiteral("-kept"));
            TestChildProcess::copyFolder(killed, folder);
            Clinic clinic(folder);
            const QString file = clinic.device.fileOf(relative);
            const auto documents = [&] {
                return clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = ?"), {kDocumentId});
            };
            // The document's outbox event belongs to the same commit as its row. It is counted
            // before and after the reconciliation, which must add none.
            const auto documentEvents = [&] {
                return clinic.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'document' "
                                                   "AND entity_id = ?"),
                                    {kDocumentId});
            };
            // What the kill left.
            EXPECT_EQ(clinic.intentHash(key).has_value(), !s.committed);
            if (!s.committed)
                EXPECT_EQ(*clinic.intentHash(key), s.boundHash ? hash : QString());
            if (s.completeFile) {
                // Reading through the store unseals the file, so equality with kPdf shows that it
                // is whole and not merely present.
                const auto plain = ClinicalMediaStore::readFile(file, relative);
                ASSERT_TRUE(plain);
                EXPECT_EQ(plain->toByteArray(), kPdf);
            } else {
                EXPECT_FALSE(QFileInfo::exists(file));
            }
            EXPECT_EQ(documents(), s.committed ? 1 : 0);
            EXPECT_EQ(documentEvents(), s.committed ? 1 : 0);

            // The barrier is inserted directly, as if another device had erased the patient. The
            // patient's own row stays.
            if (erased)
                clinic.device.db()->execute(
                    QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, "
                                   "version, source_device_id, event_id) VALUES (?, ?, '2026-12-16T10:00:00.000000Z', "
                                   "'1-0-other', 'other', 'evt-erase')"),
                    {media_clinic::kTenant, patient});
            clinic.consent.filing->reconcileConsentPdfFilingIntents();

            // The event id is the one in the barrier row above, so a match also shows that the
            // queue entry carries the barrier's event.
            const qint64 queued = clinic.count(QStringLiteral(
                "SELECT COUNT(*) FROM patient_erasure_media_queue WHERE path = ? AND doc_type = 'consent_form' "
                "AND event_id = 'evt-erase' AND status = 'pending'"),
                {relative});
            // This branch covers the erased case too: with the intent gone, the barrier gives this
            // reconciliation nothing to queue and the filed document stays.
            if (s.committed) {
                EXPECT_FALSE(clinic.intentHash(key));
                EXPECT_EQ(documents(), 1);
                EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = ? AND "
                                                      "file_path = ? AND media_content_hash = ? AND doc_type = "
                                                      "'consent_form'"),
                                       {kDocumentId, relative, hash}),
                          1);
                EXPECT_EQ(queued, 0) << "no intent is left for the reconciliation to queue";
            } else if (erased) {
                EXPECT_FALSE(clinic.intentHash(key)) << "queued for erasure, the intent goes";
                EXPECT_EQ(queued, 1);
                EXPECT_EQ(documents(), 0);
            } else {
                // An optional holding an empty string differs from nullopt, so for the begun step
                // this still demands that the intent row exists.
                EXPECT_EQ(clinic.intentHash(key), std::optional<QString>(s.boundHash ? hash : QString()))
                    << "an unfiled intent stays until a discard or a barrier removes it";
                EXPECT_EQ(queued, 0);
                EXPECT_EQ(documents(), 0);
                // Without a barrier the reconciliation leaves a complete but unfiled PDF on disk.
                EXPECT_EQ(QFileInfo::exists(file), s.completeFile);
            }
            EXPECT_EQ(documentEvents(), s.committed ? 1 : 0);
        }
    }
}
