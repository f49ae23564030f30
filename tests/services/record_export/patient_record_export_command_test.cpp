/*
 * Runs the patient record export from the command down to the access log, checking the outcome,
 * the audit entry and the files left on disk. The first two tests use the production gateway over
 * a Clinic from the rig, which supplies a database, a scripted save dialog and a scripted presence
 * prompt. ScriptedGateway replaces the production gateway where a test needs a save result that
 * the desktop routine cannot give. In both set-ups, control passes from the command through the
 * gateway to one receipt, whose entityType() is the audit text compared here. A Clinic configures
 * process-wide stores and clears them in its destructor, so each case builds its own.
 */
#include "record_copy_rig.h"

#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/record_export/patient_record_export_command.h"
#include "services/record_export/production_patient_record_export_gateway.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"
#include "support/zip_contents.h"

#include <gtest/gtest.h>

using namespace recordcopy;

namespace {

// The length is given outright: 4 marker bytes, 18 of text and 2 closing bytes make 24, leaving
// out the literal's terminating zero. Forty copies give a 960-byte document.
QByteArray jpegBytes()
{
    QByteArray b("\xFF\xD8\xFF\xE0 a scanned report \xFF\xD9", 24);
    return b.repeated(40);
}

// One way for an export to end. setUp runs on a fully prepared Clinic just before the command is
// made, so it can spoil exactly one condition.
struct Row {
    const char* name;
    std::function<void(Clinic&)> setUp;
    std::optional<PatientRecordExportOutcome> outcome;  // none: the command fails (audit not written)
    bool fileLeft;
    int dialogAsked;
    // The audit text's beginning; the full text for rows without an archive.
    QString audit;
};

TEST(PatientRecordExportCommand, EveryOutcomeEndsInOneAuditEntryAndItsFileState)
{
    // Only the beginning is fixed here, because the file count and manifest digest are known only
    // once an archive exists. The block for saved rows at the end of the loop compares the whole
    // text.
    const QString saved = QStringLiteral("patient_record_export;outcome=saved;files=");
    const std::vector<Row> rows = {
        {"saved", [](Clinic&) {}, PatientRecordExportOutcome::saved, true, 1, saved},
        {"cancelled in the save dialog",
         [](Clinic& c) { c.dialog->answer.reset(); },
         PatientRecordExportOutcome::saveCancelledBeforeGeneration, false, 1,
         QStringLiteral("patient_record_export;outcome=saveCancelledBeforeGeneration")},
        {"presence refused",
         [](Clinic& c) { c.rig.presenceAnswer = MethodReply::error(QStringLiteral("user_presence_cancelled")); },
         PatientRecordExportOutcome::authorizationDenied, false, 0,
         QStringLiteral("patient_record_export;outcome=authorizationDenied")},
        {"patient deleted while the presence prompt was up",
         [](Clinic& c) {
             // The deletion lands after the command has started but before the dialog opens. The
             // row expects no dialog, so the patient has to be looked up again once presence is
             // confirmed; a lookup made only beforehand would export a deleted patient.
             c.rig.duringPrompt = [&c] {
                 c.db().database()->execute(QStringLiteral(
                     "UPDATE patients SET deleted_at = '2028-01-31T04:30:00.000Z' WHERE patient_number = 'P123'"));
             };
         },
         PatientRecordExportOutcome::notFoundOrStale, false, 0,
         QStringLiteral("patient_record_export;outcome=notFoundOrStale")},
        {"no doctor signed in",
         [](Clinic&) {
             // Puts a doctor account in the roster without signing anyone in. The command must
             // then refuse before it asks for a save place, and the refusal is still audited.
             ClinicUserStore::shared().save(std::nullopt, QStringLiteral("Dr Meera"), QStringLiteral("4821"),
                                            ClinicRole::doctor);
         },
         PatientRecordExportOutcome::denied, false, 0, QStringLiteral("patient_record_export;outcome=denied")},
        {"sensitive memory cleared while the archive is written",
         [](Clinic& c) {
             // Must come before hookTable(): from then on the plain name star_ratings means a
             // temporary view, and SQLite refuses to insert into a view. The row also gives the
             // export something to read through that view.
             c.db().database()->execute(QStringLiteral(
                 "INSERT INTO star_ratings (patient_id, patient_name, rating) VALUES ('P123', 'Asha Rao', 5)"));
             c.hookTable(QStringLiteral("star_ratings"));
             // Armed last, since hookTable() first waits for other readers of the table to finish.
             // The hook runs once, on the export's own read, so the dialog has already been
             // answered (asked is 1) and yet no file may remain.
             c.hook = [] { SensitiveMemoryCacheRegistry::clearAll(); };
         },
         PatientRecordExportOutcome::failedGeneration, false, 1,
         QStringLiteral("patient_record_export;outcome=failedGeneration")},
        {"audit entry cannot be written",
         [](Clinic& c) { c.db().database()->execute(QStringLiteral("DROP TABLE access_log")); },
         std::nullopt, true, 1, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Clinic c;
        c.clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
        // This filed document is the one counted by documents=1 in the saved row's audit text.
        PatientScreensWiring::forLocalDb(c.db()).fileDocument(QStringLiteral("P123"), jpegBytes(), QString());
        // Some rows write bare rows: the sync-state set-up must be over first, or it finds them
        // half-way and ends "sync_bootstrap_sources_changed".
        c.db().waitForSyncStateBootstrap();
        row.setUp(c);
        const auto command = PatientRecordExportCommand::production();
        std::optional<PatientRecordExportResult> result;
        bool threw = false;
        try {
            // The number is typed with spaces and in lower case; the receipt and the audit entry
            // must both carry it as P123.
            result = command->execute(QStringLiteral(" p123 "));
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, !row.outcome.has_value());
        // The row without an outcome has dropped access_log, so reading the audit rows there would
        // itself fail.
        if (row.outcome) {
            // Fatal on purpose, as the lines below dereference result. It also ends the whole
            // test, so the rows after a failing one are not run.
            ASSERT_TRUE(result);
            EXPECT_EQ(result->receipt.outcome, *row.outcome);
            EXPECT_EQ(result->receipt.patientNumber, QStringLiteral("P123"));
            const QStringList audit = c.auditRows();
            ASSERT_EQ(audit.size(), 1);
            EXPECT_TRUE(audit[0].startsWith(QStringLiteral("export_patient_record | ") + row.audit)) << audit[0].toStdString();
            EXPECT_TRUE(audit[0].endsWith(QStringLiteral(" | P123")));
            if (*row.outcome != PatientRecordExportOutcome::saved)
                EXPECT_EQ(audit[0], QStringLiteral("export_patient_record | ") + row.audit + QStringLiteral(" | P123"));
        }
        EXPECT_EQ(c.dialog->asked, row.dialogAsked);
        // savedPath() keeps the place first chosen, so the check still works in the row that took
        // the dialog's answer away.
        EXPECT_EQ(QFile::exists(c.savedPath()), row.fileLeft);
        // Nothing half-written or staged is left beside the chosen place.
        EXPECT_EQ(c.filesInOut(), row.fileLeft ? QStringList{QStringLiteral("halvyra-patient-record.zip")} : QStringList{});
        if (row.dialogAsked) {
            EXPECT_EQ(c.dialog->title, QStringLiteral("Save this patient a copy of their record"));
            EXPECT_EQ(c.dialog->suggested, QStringLiteral("halvyra-patient-record-P123.zip"));
        }
        // An empty optional never equals a value, so the row whose audit failed skips this block
        // even though its file exists.
        if (row.outcome == PatientRecordExportOutcome::saved) {
            const ZipContents zip = ZipContents::read(c.savedPath());
            ASSERT_TRUE(zip.readable);
            EXPECT_TRUE(zip.crcOk);
            const QByteArray manifest = zip.bytes(QStringLiteral("export_manifest.json"));
            // The digest is computed again from the manifest inside the saved archive, which ties
            // the audit entry to the very file on disk. The files count covers all the entries in
            // the ZIP, the manifest included.
            const QString digest = ByteCodecs::hexEncode(CryptoPrimitives::sha256(manifest));
            EXPECT_EQ(c.auditRows()[0], QStringLiteral("export_patient_record | patient_record_export;outcome=saved;files=")
                                            + QString::number(zip.entries.size())
                                            + QStringLiteral(";documents=1;clinical_resources=0;manifest_sha256=") + digest
                                            + QStringLiteral(" | P123"));
            EXPECT_EQ(result->receipt.documents, 1);
        }
    }
}

TEST(PatientRecordExportCommand, TheGrantCoversThePatientAndTheSortedNamespacesAndIsRedeemedOnce)
{
    // The namespaces are given as ns-b, ns-a and must come out as ns-a, ns-b, so the same binding
    // listed in another order yields the same digest. The keys of the text are in alphabetical
    // order too, and the primary namespace keeps a field of its own.
    PatientRecordExportTenantBinding binding{QStringLiteral("ns-b"), {QStringLiteral("ns-b"), QStringLiteral("ns-a")}};
    EXPECT_EQ(PatientRecordExportCommand::grantDigestText(QStringLiteral("P123"), binding),
              QStringLiteral("{\"accepted_tenant_namespaces\":[\"ns-a\",\"ns-b\"],"
                             "\"domain\":\"Halvyra/v1/patient-record-export-grant\",\"mode\":\"plain_zip_v1\","
                             "\"patient_id\":\"P123\",\"primary_tenant_namespace\":\"ns-b\",\"scope\":\"patient_record\"}"));

    // The guard's grant is single use: redeeming the same grant twice is refused.
    Clinic c;
    c.clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
    ProductionPatientRecordExportGateway gateway;
    const PatientRecordExportTenantBinding live = gateway.loadTenantBinding();
    // The same digest goes to authorize() and to both consume() calls. The second refusal can
    // therefore come only from the grant being spent, not from a mismatch.
    const QByteArray digest =
        gateway.digestUtf8(PatientRecordExportCommand::grantDigestText(QStringLiteral("P123"), live));
    const PrivilegedActionGrant grant = gateway.authorize(HighRiskActionKind::exportPatientRecord, digest,
                                                          QStringLiteral("P123"), QStringLiteral("patient_record_export"));
    gateway.consume(grant, HighRiskActionKind::exportPatientRecord, digest);
    EXPECT_THROW(gateway.consume(grant, HighRiskActionKind::exportPatientRecord, digest), std::exception);

    // Two live rows that are one patient under two spellings are not one live patient.
    EXPECT_EQ(gateway.resolveLivePatient(QStringLiteral("P123")), PatientRecordExportPatientResolution::found);
    // P123 is found just before this insert and refused just after it: once the bare 123 counts as
    // the same patient, the gateway reports notFoundOrStale instead of picking one of the two
    // rows.
    c.db().database()->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES ('123', 'Asha')"));
    EXPECT_EQ(gateway.resolveLivePatient(QStringLiteral("P123")), PatientRecordExportPatientResolution::notFoundOrStale);
}

// A save routine that reports a cancel after the archive was made, and one whose archive write
// fails: the outcomes the desktop routine's order (dialog first, then the write) cannot reach.
class ScriptedGateway final : public PatientRecordExportGateway {
public:
    // What writeAndSaveArchive() returns while writeFails is false. Once that flag is set the call
    // throws and this value is ignored, though it stays in place.
    PatientRecordStreamingSaveResult save;
    bool writeFails = false;
    // Holds the latest receipt only, as each record() call overwrites the one before.
    std::optional<PatientRecordExportAuditReceipt> recorded;
    bool canExportPatientRecord() override { return true; }
    PatientRecordExportTenantBinding loadTenantBinding() override { return {QStringLiteral("ns"), {QStringLiteral("ns")}}; }
    PrivilegedActionGrant authorize(HighRiskActionKind, QByteArrayView, const QString&, const QString&) override
    {
        // An empty grant is enough, because consume() below accepts whatever it is handed.
        return {};
    }
    PatientRecordExportPatientResolution resolveLivePatient(const QString&) override
    {
        return PatientRecordExportPatientResolution::found;
    }
    void consume(const PrivilegedActionGrant&, HighRiskActionKind, QByteArrayView) override {}
    PatientRecordStreamingSaveResult writeAndSaveArchive(const QStringList&, const QString&, const QString&) override
    {
        if (writeFails)
            throw StateError(QStringLiteral("database_not_open"));
        return save;
    }
    void record(const PatientRecordExportAuditReceipt& receipt) override { recorded = receipt; }
    QByteArray digestUtf8(const QString& text) override { return CryptoPrimitives::sha256(text.toUtf8()); }
    // A constant, so as far as the command can tell sensitive memory is never cleared during these
    // runs.
    std::uint64_t sensitiveGeneration() override { return 7; }
};

TEST(PatientRecordExportCommand, ACancelAfterTheArchiveWasMadeKeepsItsCountsAndAFailedWriteKeepsNone)
{
    // Shared with the command, so the test can change the script between runs and read back what
    // was recorded.
    auto gateway = std::make_shared<ScriptedGateway>();
    ClinicPlainArchiveReport report;
    report.manifestJson = QByteArray("{\"format\":\"tessaro.plain-export\"}");
    report.entryCount = 12;
    report.documentFileCount = 3;
    report.clinicalResourceRowCount = 2;
    // A cancelled status together with a report means the archive had been made. That gives
    // generatedButSaveCancelled with its counts, where a cancel in the desktop dialog gives
    // saveCancelledBeforeGeneration and none.
    gateway->save = {PatientRecordExportSaveStatus::cancelled, report};
    PatientRecordExportCommand command(gateway);
    const PatientRecordExportResult result = command.execute(QStringLiteral("P9"));
    EXPECT_EQ(result.receipt.outcome, PatientRecordExportOutcome::generatedButSaveCancelled);
    EXPECT_EQ(result.receipt.entityType(),
              QStringLiteral("patient_record_export;outcome=generatedButSaveCancelled;files=12;documents=3;"
                             "clinical_resources=2;manifest_sha256=")
                  + ByteCodecs::hexEncode(CryptoPrimitives::sha256(QByteArray("{\"format\":\"tessaro.plain-export\"}"))));

    // The scripted report with its 12 files is still in place, yet the receipt must show no
    // counts, since this run's write threw. The exception becomes an outcome and does not reach
    // the caller.
    gateway->writeFails = true;
    EXPECT_EQ(command.execute(QStringLiteral("P9")).receipt.entityType(),
              QStringLiteral("patient_record_export;outcome=failedGeneration"));
    // A blank number is refused before anything is asked.
    EXPECT_EQ(command.execute(QStringLiteral("  ")).receipt.entityType(), QStringLiteral("patient_record_export;outcome=denied"));
    // The refused run is recorded as well. Its patient number is empty, which shows that the
    // receipt of the earlier P9 runs was replaced.
    EXPECT_EQ(gateway->recorded->patientNumber, QString());
}

}  // namespace

// The patient number goes into the name only when it can stand in a file name. An empty number, or
// one with a slash, a space or a backslash, falls back to the fixed name as a whole instead of
// being cleaned up.
TEST(PatientRecordExportCommand, TheSuggestedNameSaysWhoseCopyItIsAndNeverCarriesAPath)
{
    EXPECT_EQ(PatientRecordExportCommand::suggestedFileNameFor(QStringLiteral("P12-ABCD2345")),
              QStringLiteral("halvyra-patient-record-P12-ABCD2345.zip"));
    for (const char* odd : {"", "P1/../x", "P1 2", "P1\\x"})
        EXPECT_EQ(PatientRecordExportCommand::suggestedFileNameFor(QString::fromLatin1(odd)),
                  PatientRecordExportCommand::kSuggestedFileName)
            << odd;
}
