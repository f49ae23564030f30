/*
 * Runs the consent filing against a real clinic database in one process and checks its rules call
 * by call. A filing begins an intent in device_settings, binds the PDF's hash to it, writes the
 * sealed file and appends the document, which removes the intent in the same transaction. The
 * fixture's file() stops that sequence at a chosen step, and erase() adds the barrier that makes
 * reconciliation queue the path for erasure. The tests then look at what remains in
 * device_settings, local_documents, patient_erasure_media_queue and on disk. Refusals are told
 * apart by exception type and message.
 */
#include "media_test_environment.h"

#include "app/clinical_media_filing_services.h"
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_test_fixture.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/consent_pdf_filing.h"
#include "services/media/local_document_store.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/sync/sync_canonical_json.h"
#include "support/thrown_message.h"

namespace {

using Outcome = LocalDocumentAppendOutcome;
// The binding record, the barriers from erase() and the tenant lists passed to
// requireConsentPdfFilingIntent all use this one value, so they speak of the same clinic.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

// pathOf("C1") gives CLINIC1/P12/2026-12-15/documents/C1.pdf. The first two parts must be the
// bound clinic code and the patient's number, or begin refuses the path as not owned.
QString pathOf(const QString& id) { return QStringLiteral("CLINIC1/P12/2026-12-15/documents/") + id + QStringLiteral(".pdf"); }

// A clinic device with the real clinic schema, bound to a tenant and the clinic code CLINIC1,
// with the live patient P12, the media store over the database service and the program's
// consent filing installed over it.
class ConsentPdfFilingTest : public local_db_service_test::LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        // Set before openService, so that the database opens with the clinic's own tables, which
        // the tests query directly.
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        TenantBindingRecord record;
        record.clinicCode = QStringLiteral("CLINIC1");
        record.tenantNamespace = kTenant;
        // The clinic code and tenant have to be on record before a filing begins, since the
        // ownership of a path is judged against them.
        service->tenantBindingRecords().write(record);
        service->getDeviceId();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES ('P12', 'Asha')"));
        consent = ClinicalMediaFilingServices::install(*service, consentWork);
        // Waits for the background bootstrap to end, so that it does not work on the database
        // beside the test's own statements.
        service->waitForSyncStateBootstrap();
    }
    // The bound media environment was built over the service, so it is unbound before the base
    // class takes the service down.
    void TearDown() override
    {
        ClinicalMediaStore::bind(nullptr);
        LocalDbFixture::TearDown();
    }

    // Usable only once openService has run, as it dereferences the service's database.
    Database& db() { return *service->database(); }
    ConsentPdfFiling& filing() { return *consent.filing; }
    ClinicalMediaFilingServices::DatabaseWork consentWork;
    ClinicalMediaFilingServices::ConsentFiling consent;
    qint64 scalar(const QString& sql, const QList<SqlValue>& args = {}) { return db().queryValue(sql, args).toInteger(); }
    // In LIKE an underscore matches any one character, and nothing checks the rest of the key.
    // Rows that merely resemble an intent are counted too, which the test of 256 keys relies on.
    qint64 intents() { return scalar(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key LIKE 'consent_pdf_pending_%'")); }
    qint64 documents() { return scalar(QStringLiteral("SELECT COUNT(*) FROM local_documents")); }
    qint64 queued() { return scalar(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue")); }
    // Gives nullopt when there is no such row, so a missing intent differs from one with odd
    // content.
    std::optional<QString> value(const QString& key)
    {
        const SqlValue v = db().queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key});
        return v.isNull() ? std::nullopt : std::optional<QString>(v.toText());
    }
    // An intent that is begun but not bound gives an empty string. To ask whether the row exists
    // at all, use value() or hasConsentPdfFilingIntent.
    QString storedHash(const QString& key)
    {
        return JsonReader::read(value(key).value_or(QString()).toUtf8()).value.toObject().value(QStringLiteral("content_hash")).toString();
    }

    // The steps of one filing as the consent form screens drive them; `steps` of them run.
    struct Filing {
        QString id;
        // Stays empty when no step was run.
        QString key;
        // Filled in by file() at any step count, even when the intent in the database is still
        // unbound.
        QString hash;
        QString local;
        QByteArray pdf;
    };
    // The steps add up, except for the third. 2 begins and binds, 3 does the same and leaves a
    // truncated file, 4 begins, binds and writes the whole file without the truncated one, and 5
    // also appends. That is why the third test is an equality and the others are lower bounds.
    Filing file(const QString& id, int stepsToRun)
    {
        // The id is part of the PDF's bytes, so forms with different ids have different hashes.
        Filing f{id, {}, {}, service->toLocalPath(pathOf(id)), QByteArray("%PDF-1.7 consent of ") + id.toUtf8()};
        f.hash = clinicalMediaContentHash(f.pdf);
        if (stepsToRun >= 1)
            f.key = filing().beginConsentPdfFilingIntent(id, QStringLiteral("Consent.pdf"), QStringLiteral("P12"), pathOf(id));
        if (stepsToRun >= 2)
            filing().bindConsentPdfFilingIntent(f.hash, id, QStringLiteral("Consent.pdf"), f.key, QStringLiteral("P12"), pathOf(id));
        if (stepsToRun == 3) {
            // The write stopped part way: a truncated file is on disk.
            QDir().mkpath(QFileInfo(f.local).absolutePath());
            // Puts 20 bytes, 8 of text and 12 zeros, straight on disk without going through the
            // store, which would write a whole file.
            writeRaw(f.local, QByteArray("HVMEDIA1") + QByteArray(12, '\0'));
        }
        if (stepsToRun >= 4)
            ClinicalMediaStore::writeFile(f.local, pathOf(id), f.pdf);
        if (stepsToRun >= 5) {
            EXPECT_EQ(append(f), Outcome::inserted);
        }
        return f;
    }
    // Passes the key and hash exactly as f holds them, so a test can alter a copy of f to provoke
    // a refusal. Refusals arrive as exceptions, not as an outcome.
    Outcome append(const Filing& f, const QString& docType = QStringLiteral("consent_form"))
    {
        LocalDocumentStore::AppendOptions options;
        options.consentFilingIntentKey = f.key;
        options.consentFilingContentHash = f.hash;
        return service->localDocuments()
            .appendLocalDocumentIfAbsent(docType, QStringLiteral("Consent.pdf"), pathOf(f.id), f.id, [] { return true; },
                                         QStringLiteral("P12"), QStringLiteral("consent"), options)
            .outcome;
    }
    // Adds only the barrier; the patient's row, documents and intents stay as they are until the
    // filing code meets it. The patient parameter lets a test spell the number in another way.
    void erase(const QString& patient = QStringLiteral("P12"))
    {
        db().execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                                    "source_device_id, event_id) VALUES (?, ?, '2026-12-16T10:00:00.000000Z', '1-0-other', "
                                    "'other', 'evt-erase')"),
                     {kTenant, patient});
    }
};

}  // namespace

// The write and the append are done by hand after step two, so that the bound intent can be
// examined while it still exists.
TEST_F(ConsentPdfFilingTest, AFilingRunsBeginBindWriteAndAppendAndLeavesOnlyTheDocument)
{
    const Filing f = file(QStringLiteral("C1"), 2);
    EXPECT_TRUE(ConsentPdfFiling::isIntentKey(f.key));
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(f.key));
    EXPECT_EQ(storedHash(f.key), f.hash);
    ClinicalMediaStore::writeFile(f.local, pathOf(f.id), f.pdf);
    EXPECT_EQ(append(f), Outcome::inserted);
    EXPECT_FALSE(filing().hasConsentPdfFilingIntent(f.key));
    EXPECT_EQ(documents(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE media_content_hash = ?"), {f.hash}), 1);
    // One filing leaves one outbox event for its document.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'document'")), 1);
}

// Two kinds of refusal are kept apart. Backslashes or a path that climbs out with ".." are
// malformed and give a FormatError. A well-formed path under another patient or clinic code gives
// a StateError about ownership.
TEST_F(ConsentPdfFilingTest, BeginAndBindRefuseWhatTheyCannotProve)
{
    auto begin = [&](const QString& path, const QString& patient = QStringLiteral("P12")) {
        return filing().beginConsentPdfFilingIntent(QStringLiteral("C1"), QStringLiteral("Consent.pdf"), patient, path);
    };
    EXPECT_EQ(thrownMessage<FormatError>([&] { begin(QStringLiteral("CLINIC1\\P12\\2026-12-15\\documents\\C1.pdf")); }),
              QStringLiteral("Consent PDF filing metadata is invalid."));
    EXPECT_EQ(thrownMessage<FormatError>([&] { begin(QStringLiteral("../clinic_local.db")); }),
              QStringLiteral("Consent PDF filing metadata is invalid."));
    EXPECT_EQ(thrownMessage<StateError>([&] { begin(QStringLiteral("CLINIC1/P13/2026-12-15/documents/C1.pdf")); }),
              QStringLiteral("consent_pdf_filing_ownership_not_confirmed"));
    EXPECT_EQ(thrownMessage<StateError>([&] { begin(QStringLiteral("OTHER/P12/2026-12-15/documents/C1.pdf")); }),
              QStringLiteral("consent_pdf_filing_ownership_not_confirmed"));
    // None of the four refused calls left a row behind.
    EXPECT_EQ(intents(), 0);

    // The same identity begun again starts over with an empty hash and the later time.
    const QString key = begin(pathOf(QStringLiteral("C1")));
    // Binds a hash first, so that the second begin has something to clear.
    filing().bindConsentPdfFilingIntent(QString(64, u'a'), QStringLiteral("C1"), QStringLiteral("Consent.pdf"), key,
                                        QStringLiteral("P12"), pathOf(QStringLiteral("C1")));
    // Moves the time on by 30 seconds; otherwise the stored time could not show that the row was
    // written again.
    clock->set(clock->now().plusSeconds(30));
    EXPECT_EQ(begin(pathOf(QStringLiteral("C1"))), key);
    // The same identity gives the same key, so the second begin replaces the row instead of adding
    // one.
    EXPECT_EQ(intents(), 1);
    EXPECT_EQ(storedHash(key), QString());
    EXPECT_TRUE(value(key)->contains(clock->now().toIsoString()));

    // Returns the refusal's message, or "<accepted>" when nothing was thrown. Only the hash and
    // the key vary; the rest of the identity stays that of C1.
    auto bind = [&](const QString& hash, const QString& k) {
        return thrownMessage<StateError>([&] {
            filing().bindConsentPdfFilingIntent(hash, QStringLiteral("C1"), QStringLiteral("Consent.pdf"), k,
                                                QStringLiteral("P12"), pathOf(QStringLiteral("C1")));
        });
    };
    // A malformed hash is refused before it reaches the intent, which is still unbound here, so
    // the next call can bind it.
    EXPECT_EQ(bind(QStringLiteral("ABC"), key), QStringLiteral("consent_pdf_filing_content_hash_invalid"));
    EXPECT_EQ(bind(QString(64, u'a'), key), QStringLiteral("<accepted>"));
    // A different hash on a bound intent is a mismatch and changes nothing.
    EXPECT_EQ(bind(QString(64, u'b'), key), QStringLiteral("consent_pdf_filing_intent_mismatch"));
    EXPECT_EQ(storedHash(key), QString(64, u'a'));
    // A key of the right form, the prefix and 64 hex digits, but without a row is reported as
    // missing. One that is too short is invalid in itself.
    EXPECT_EQ(bind(QString(64, u'a'), QStringLiteral("consent_pdf_pending_") + QString(64, u'e')),
              QStringLiteral("consent_pdf_filing_intent_missing"));
    EXPECT_EQ(bind(QString(64, u'a'), QStringLiteral("consent_pdf_pending_short")),
              QStringLiteral("consent_pdf_filing_intent_invalid"));
}

// Three things have to agree before a document is filed: the hash the caller passes, the hash
// bound to the intent and the content of the file on disk. Each part of the test breaks one of
// these agreements.
TEST_F(ConsentPdfFilingTest, TheAppendRequiresABoundIntentWithTheSameHashAndAMatchingFile)
{
    Filing unbound = file(QStringLiteral("C1"), 1);
    // Gives the caller a well-formed hash although the intent has none.
    unbound.hash = QString(64, u'a');
    // Unbound: the check inside the append refuses (after the read-back of a missing file).
    EXPECT_EQ(thrownMessage<StateError>([&] { append(unbound); }), QStringLiteral("consent_pdf_filing_media_missing"));
    // Calls the intent check alone, inside a transaction as the append does. Passing no expected
    // hash does not excuse an unbound intent.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  db().transaction([&](Database& tx) {
                      filing().requireConsentPdfFilingIntent(tx, std::nullopt, QStringLiteral("C1"), QStringLiteral("Consent.pdf"),
                                                              unbound.key, {kTenant}, QStringLiteral("P12"), pathOf(QStringLiteral("C1")));
                  });
              }),
              QStringLiteral("consent_pdf_filing_intent_mismatch"));

    Filing f = file(QStringLiteral("C2"), 4);
    // A copy is altered, so that f keeps the right hash for the later attempts.
    Filing wrong = f;
    wrong.hash = QString(64, u'b');
    // This hash disagrees with both the file and the intent. The message is the one about content,
    // so the file is compared before the intent.
    EXPECT_EQ(thrownMessage<StateError>([&] { append(wrong); }), QStringLiteral("consent_pdf_filing_content_mismatch"));
    // The file was changed after the hash was bound.
    ClinicalMediaStore::writeFile(f.local, pathOf(f.id), QByteArray("%PDF-1.7 another form"));
    // Here the caller's hash and the intent agree, and the file alone is different.
    EXPECT_EQ(thrownMessage<StateError>([&] { append(f); }), QStringLiteral("consent_pdf_filing_content_mismatch"));
    // Puts the right content back, so that the barrier is the one obstacle left for the next
    // attempt.
    ClinicalMediaStore::writeFile(f.local, pathOf(f.id), f.pdf);
    // An erased patient: the barrier refuses inside the append's transaction; nothing is filed.
    erase();
    EXPECT_EQ(thrownMessage<PatientErasureBarrierException>([&] { append(f); }), QStringLiteral("dental_pdf_patient_erased"));
    EXPECT_EQ(documents(), 0);
    // The refused append rolled back, so the intent is still there for a reconciliation to
    // resolve.
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(f.key));
}

// The limit is tested on both sides, for a direct check, which throws, and for the reconciliation,
// which passes over the row without a word.
TEST_F(ConsentPdfFilingTest, ValuesOfMoreThan16384BytesAreRefusedAndSkipped)
{
    const Filing f = file(QStringLiteral("C1"), 4);
    // The same members with created_at padded to an exact size; the key does not cover it.
    auto withSize = [&](qsizetype size) {
        JsonObject o = JsonReader::read(value(f.key)->toUtf8()).value.toObject();
        o.insert(QStringLiteral("created_at"), QString());
        // Measures the encoded size with an empty created_at and fills up the difference. Each x
        // takes one byte and needs no escaping, so a base of 400 bytes would need 15984 of them to
        // reach 16384.
        const qsizetype base = SyncCanonicalJson::encodeUtf8(o).size();
        o.insert(QStringLiteral("created_at"), QString(size - base, u'x'));
        const QString text = SyncCanonicalJson::encode(o);
        EXPECT_EQ(text.toUtf8().size(), size);
        db().execute(QStringLiteral("UPDATE device_settings SET value = ? WHERE key = ?"), {text, f.key});
    };
    // Asks for the intent with its true identity and hash, so a refusal can come only from the
    // stored value.
    auto require = [&] {
        return thrownMessage<StateError>([&] {
            db().transaction([&](Database& tx) {
                filing().requireConsentPdfFilingIntent(tx, f.hash, f.id, QStringLiteral("Consent.pdf"), f.key, {kTenant},
                                                        QStringLiteral("P12"), pathOf(f.id));
            });
        });
    };
    withSize(16384);
    EXPECT_EQ(require(), QStringLiteral("<accepted>"));
    withSize(16385);
    EXPECT_EQ(require(), QStringLiteral("consent_pdf_filing_intent_invalid"));
    // The barrier would normally have this intent queued and removed, so its survival shows that
    // the oversized row was skipped.
    erase();
    filing().reconcileConsentPdfFilingIntents();
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(f.key));  // skipped: never queued or removed
    EXPECT_EQ(queued(), 0);
    // The same row made one byte shorter is resolved at once, which leaves the size as the sole
    // reason for the skip.
    withSize(16384);
    filing().reconcileConsentPdfFilingIntents();
    EXPECT_FALSE(filing().hasConsentPdfFilingIntent(f.key));
    EXPECT_EQ(queued(), 1);
}

// What a filing stopped after each of its steps leaves, and what the next reconciliation makes
// of it, with and without an erasure of the patient in between.
TEST_F(ConsentPdfFilingTest, ReconciliationResolvesAFilingStoppedAfterEachStep)
{
    // The expected result of a reconciliation without a barrier, for a filing stopped after the
    // given number of steps.
    struct Step {
        int steps;
        bool intentAfter;    // without an erasure
        qint64 documentsAfter;
    };
    const std::vector<Step> table = {
        {1, true, 0},   // begun: no file yet
        {2, true, 0},   // bound: no file yet
        {3, true, 0},   // the write stopped part way
        {4, true, 0},   // the file is complete, the append has not run
        {5, false, 1},  // the append committed with the intent's removal
    };
    // The filings K1 to K5 gather in one database, so each later reconciliation also meets the
    // intents left by the earlier ones and must still leave them alone.
    for (const Step& s : table) {
        const QString id = QStringLiteral("K%1").arg(s.steps);
        const Filing f = file(id, s.steps);
        filing().reconcileConsentPdfFilingIntents();
        EXPECT_EQ(filing().hasConsentPdfFilingIntent(f.key), s.intentAfter) << s.steps;
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = ?"), {id}), s.documentsAfter) << s.steps;
    }
    // Without a barrier nothing is queued, not even the truncated file of K3.
    EXPECT_EQ(queued(), 0);
    // Once the patient is erased, every intent left is queued for deletion and removed.
    erase();
    filing().reconcileConsentPdfFilingIntents();
    EXPECT_EQ(intents(), 0);
    // K1 to K4 still had intents; K5 lost its own in the append. The paths of K1 and K2 are queued
    // although no file was ever written there.
    EXPECT_EQ(queued(), 4);
    // The four rows must carry the barrier's event id and the patient's number, and wait as
    // pending.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE doc_type = 'consent_form' "
                                    "AND status = 'pending' AND event_id = 'evt-erase' AND patient_id = 'P12' "
                                    "AND last_error_code = 'remote_identity_unavailable' AND remote_google_issuer IS NULL")),
              4);
}

// No barrier exists here, so the filed document alone can justify removing the intent. The
// obstacles are cleared one at a time: first the intent has no hash, then a second row names the
// same path, and at last one document with the same hash is left.
TEST_F(ConsentPdfFilingTest, ReconciliationRemovesAnIntentOnlyBesideOneEqualLiveDocument)
{
    // A filing whose append committed but whose intent survived (as an older build left it).
    Filing f = file(QStringLiteral("C1"), 4);
    EXPECT_EQ(append(f), Outcome::inserted);
    // The append removed the first intent. Beginning the same identity again makes one that stands
    // beside the filed document, with an empty hash.
    const QString survivor = filing().beginConsentPdfFilingIntent(f.id, QStringLiteral("Consent.pdf"), QStringLiteral("P12"), pathOf(f.id));
    filing().reconcileConsentPdfFilingIntents();
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(survivor));  // no hash: not verified
    filing().bindConsentPdfFilingIntent(f.hash, f.id, QStringLiteral("Consent.pdf"), survivor, QStringLiteral("P12"), pathOf(f.id));
    // A second row naming the same path keeps it too.
    db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at, "
                                "updated_at) VALUES ('other', 'P12', ?, 'x', 'consent_form', 'x', 'x')"),
                 {pathOf(f.id)});
    filing().reconcileConsentPdfFilingIntents();
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(survivor));
    // With the second row gone, one document matches the intent in path and hash, and the next run
    // may remove it.
    db().execute(QStringLiteral("DELETE FROM local_documents WHERE id = 'other'"));
    filing().reconcileConsentPdfFilingIntents();
    EXPECT_FALSE(filing().hasConsentPdfFilingIntent(survivor));
    // Removing the leftover intent does not touch the document.
    EXPECT_EQ(documents(), 1);
}

// Of the two false keys, one has 63 characters after the prefix instead of 64 and the other has
// capital letters. Both start with 0 and sort early, so they use up two places in the first run's
// 256.
TEST_F(ConsentPdfFilingTest, ReconciliationExaminesAtMost256KeysARunAndGoesOnWhereItStopped)
{
    // Keys that pass the scan's pattern but are not intent keys count toward the 256.
    db().execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, '{}'), (?, '{}')"),
                 {QStringLiteral("consent_pdf_pending_0") + QString(62, u'0'),
                  QStringLiteral("consent_pdf_pending_0") + QString(63, u'A')});
    QStringList keys;
    for (int i = 0; i < 300; ++i)
        keys << filing().beginConsentPdfFilingIntent(QStringLiteral("D%1").arg(i), QStringLiteral("Consent.pdf"),
                                                     QStringLiteral("P12"), pathOf(QStringLiteral("D%1").arg(i)));
    QStringList all = keys;
    // Together with the 300 real intents this makes 302 keys for the scan.
    all << QStringLiteral("consent_pdf_pending_0") + QString(62, u'0') << QStringLiteral("consent_pdf_pending_0") + QString(63, u'A');
    // The scan goes through the keys in ascending order. They are plain ASCII, so this sort gives
    // the same order and the first 256 can be foretold.
    std::sort(all.begin(), all.end());
    const QStringList examined = all.mid(0, 256);
    // With the patient erased, an examined intent is removed and one not yet reached stays, so
    // removal shows which keys the run saw.
    erase();
    filing().reconcileConsentPdfFilingIntents();
    // Exactly the 256 smallest keys were examined: each intent among them is gone, the rest stay.
    qsizetype gone = 0;
    for (const QString& key : keys) {
        EXPECT_EQ(filing().hasConsentPdfFilingIntent(key), !examined.contains(key)) << key.toStdString();
        gone += examined.contains(key) ? 1 : 0;
    }
    // 256 places less the two false keys leaves 254 intents, so 46 wait for the second run.
    EXPECT_EQ(gone, 254);
    // The next run starts after the last key the first one saw, so the later keys get their turn.
    filing().reconcileConsentPdfFilingIntents();
    // The two rows left are the false keys, which are never queued or removed. The queue holds 254
    // + 46 = 300 paths.
    EXPECT_EQ(intents(), 2);
    EXPECT_EQ(queued(), 300);
}

// Queueing a rejected form needs a valid key, a path belonging to the patient and a barrier for
// that patient. Each is shown missing once before the call succeeds.
TEST_F(ConsentPdfFilingTest, ARejectedFormOfAnErasedPatientIsQueuedOnce)
{
    const Filing f = file(QStringLiteral("C1"), 4);
    // Passes the patient as "p12", although the intent was begun for "P12".
    auto queue = [&] {
        return thrownMessage<StateError>(
            [&] { filing().queueRejectedConsentFormForErasure(f.local, f.id, f.key, QStringLiteral("p12")); });
    };
    // Without a barrier the call is refused and changes nothing: no queue row is added and the
    // intent stays.
    EXPECT_EQ(queue(), QStringLiteral("patient_erasure_cleanup_barrier_unavailable"));
    EXPECT_EQ(queued(), 0);
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(f.key));
    // The path lies in the folder of P13 while the caller names P12.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  filing().queueRejectedConsentFormForErasure(service->toLocalPath(QStringLiteral("CLINIC1/P13/2026-12-15/documents/x.pdf")),
                                                              f.id, f.key, QStringLiteral("P12"));
              }),
              QStringLiteral("patient_erasure_cleanup_ownership_not_confirmed"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { filing().queueRejectedConsentFormForErasure(f.local, f.id, QStringLiteral("x"), QStringLiteral("P12")); }),
              QStringLiteral("Consent PDF filing document is missing."));
    // The barrier is stored under "12" and still covers "p12", so the numbers are compared in
    // canonical form and not as written.
    erase(QStringLiteral("12"));
    EXPECT_EQ(queue(), QStringLiteral("<accepted>"));
    EXPECT_FALSE(filing().hasConsentPdfFilingIntent(f.key));
    // The intent is already gone by now, yet a repeated call is accepted and adds no second row.
    EXPECT_EQ(queue(), QStringLiteral("<accepted>"));  // merged into the same row
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE path = ? AND "
                                    "last_error_code = 'remote_identity_unavailable'"),
                     {pathOf(f.id)}),
              1);
}

// A discard deletes the file and its intent together, or returns false and leaves both.
TEST_F(ConsentPdfFilingTest, ADiscardRemovesOnlyAFormNothingRefersTo)
{
    const Filing f = file(QStringLiteral("C1"), 4);
    // A waiting upload that names the path counts as a reference, although no document was filed.
    db().execute(QStringLiteral("INSERT INTO upload_queue (file_name, file_path, patient_id, created_at) VALUES ('x', ?, 'P12', 'x')"),
                 {pathOf(f.id)});
    EXPECT_FALSE(filing().discardProvenUnfiledConsentForm(f.local, f.key, f.id, QStringLiteral("P12")));
    EXPECT_TRUE(QFileInfo::exists(f.local));
    EXPECT_TRUE(filing().hasConsentPdfFilingIntent(f.key));
    db().execute(QStringLiteral("DELETE FROM upload_queue"));
    // A malformed key is answered with false, while an empty patient number is an error of the
    // caller and throws.
    EXPECT_FALSE(filing().discardProvenUnfiledConsentForm(f.local, QStringLiteral("bad-key"), f.id, QStringLiteral("P12")));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { filing().discardProvenUnfiledConsentForm(f.local, f.key, f.id, QString()); }),
              QStringLiteral("A nonempty canonical ID is required."));
    EXPECT_TRUE(filing().discardProvenUnfiledConsentForm(f.local, f.key, f.id, QStringLiteral("P12")));
    EXPECT_FALSE(QFileInfo::exists(f.local));
    EXPECT_FALSE(filing().hasConsentPdfFilingIntent(f.key));

    // A filed form is never discarded.
    const Filing filed = file(QStringLiteral("C2"), 5);
    // The append already removed this intent, so no key is passed. The filed document's row is
    // what protects the file.
    EXPECT_FALSE(filing().discardProvenUnfiledConsentForm(filed.local, std::nullopt, filed.id, QStringLiteral("P12")));
    EXPECT_TRUE(QFileInfo::exists(filed.local));
}
