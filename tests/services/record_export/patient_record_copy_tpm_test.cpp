// The patient record copy through the process's real privileged action guard, its presence
// confirmed by the device's TPM (Debian's swtpm on loopback) with the person's PIN, through
// the program's device-key channel: one row per outcome, each ending with one access-log
// entry of its exact text and the chosen folder holding the saved copy or nothing. The saved
// copy is read back by Python's zipfile.

#include "record_copy_rig.h"
#include "windows_runner/device_keys/device_keys_rig.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/record_export/patient_record_export_command.h"
#include "services/security/crypto_primitives.h"
#include "services/security/native_device_key_method_channel.h"
#include "support/swtpm_test.h"
#include "support/zip_contents.h"

#include <gtest/gtest.h>

using namespace recordcopy;

namespace {

// The presence key is created with this PIN, so a row passes the prompt by giving the same answer
// again.
const QString kPin = QStringLiteral("pin:2468");

// The TPM's gateway, with a hook run as the presence prompt is about to be shown.
class PromptHookGateway final : public DeviceKeyGateway {
public:
    explicit PromptHookGateway(std::shared_ptr<DeviceKeyGateway> inner) : _inner(std::move(inner)) {}
    // Runs at most once per assignment, and may be left empty.
    std::function<void()> beforePrompt;

    DeviceCryptoCapabilities capabilities() override { return _inner->capabilities(); }
    DevicePublicKeyBundle ensureKeyBundle() override { return _inner->ensureKeyBundle(); }
    QByteArray signDeviceMessage(QByteArrayView framed) override { return _inner->signDeviceMessage(framed); }
    UserPresenceSignature signWithUserPresence(QByteArrayView input, const QString& reason,
                                               std::chrono::microseconds timeout) override
    {
        // The exchange empties the member before the call, so a later prompt does not run the hook
        // again. It runs before the inner gateway signs: the request is already under way, but
        // presence has not been confirmed yet.
        if (beforePrompt)
            std::exchange(beforePrompt, nullptr)();
        return _inner->signWithUserPresence(input, reason, timeout);
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView spki) override
    {
        return _inner->deriveEphemeralSharedSecret(spki);
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView spki) override { return _inner->deriveStaticSharedSecret(spki); }

private:
    std::shared_ptr<DeviceKeyGateway> _inner;
};

using PatientRecordCopyOnTpm = SwtpmTest;

QByteArray scanBytes()
{
    // The explicit length takes in the literal's closing zero byte: 4 + 29 + 2 + 1 = 36, or 1800
    // bytes after repeating. A copy cut short at a zero byte would therefore fail the comparison
    // with the saved document.
    return QByteArray("\xFF\xD8\xFF\xE0 a scanned discharge summary \xFF\xD9", 36).repeated(50);
}

// One expected ending of the export, with what brings it about. setUp runs after the patient and
// document are filed and just before the command, so it can spoil a record that was complete.
struct Row {
    const char* name;
    QStringList answers;  // what the person gives at the TPM's PIN prompt
    std::function<void(Clinic&, PromptHookGateway&)> setUp;
    PatientRecordExportOutcome outcome;
    const char* outcomeName;  // as the access log spells it
    // Zero means that the export ended before the save dialog was reached.
    int dialogAsked;
};

TEST_F(PatientRecordCopyOnTpm, EachOutcomeWithThePresencePinLogsOneEntryAndLeavesOnlyASavedCopy)
{
    // The device: its keys in the TPM, the presence key made with the PIN the person chooses.
    devicekeys::DeviceKeysRig device(tessaro::security::TpmTarget::simulator(s_simulator->port()));
    // Must be queued before ensureKeyBundle, which makes the presence key and asks for its PIN.
    device.prompt->append(kPin);
    auto channel = std::make_shared<NativeDeviceKeyMethodChannel>(device.window.get());
    auto tpm = std::make_shared<PlatformDeviceKeyGateway>(devicekeytest::crypto(), channel,
                                                          PointyCastleDeviceSignatureVerifier::instance());
    auto gateway = std::make_shared<PromptHookGateway>(tpm);
    const DevicePublicKeyBundle bundle = gateway->ensureKeyBundle();
    ASSERT_EQ(bundle.userPresenceAlgorithm(), UserPresenceAlgorithm::rs256);
    ASSERT_TRUE(gateway->capabilities().hardwareBacked);
    // The registered key comes from the bundle the TPM has just produced, so the guard checks
    // signatures against the key that makes them.
    const RegisteredPresenceKey registered(bundle.userPresenceAlgorithm(), bundle.userPresenceKeyId(),
                                           bundle.userPresenceSpki());

    // The dialog counts show the order of the steps. A refused presence or a patient deleted
    // during the prompt ends with 0, so both are settled before the dialog; a cancelled dialog and
    // a failed generation end with 1. The TPM and its key are shared by the rows, while the clinic
    // is new for each.
    const std::vector<Row> rows = {
        {"saved", {kPin}, [](Clinic&, PromptHookGateway&) {}, PatientRecordExportOutcome::saved, "saved", 1},
        {"cancelled in the save dialog, before the copy was made", {kPin},
         [](Clinic& c, PromptHookGateway&) { c.dialog->answer.reset(); },
         PatientRecordExportOutcome::saveCancelledBeforeGeneration, "saveCancelledBeforeGeneration", 1},
        {"presence refused: a wrong PIN, which the TPM turns down, then the prompt is cancelled",
         {QStringLiteral("pin:1357"), QStringLiteral("cancel")}, [](Clinic&, PromptHookGateway&) {},
         PatientRecordExportOutcome::authorizationDenied, "authorizationDenied", 0},
        {"patient deleted while the PIN prompt was up", {kPin},
         [](Clinic& c, PromptHookGateway& g) {
             // Deletes the patient once the export has begun, so a check made just at the start
             // would miss it. The expected notFoundOrStale needs the record to be looked at again
             // after the PIN is given.
             g.beforePrompt = [&c] {
                 c.db().database()->execute(QStringLiteral(
                     "UPDATE patients SET deleted_at = '2028-01-31T04:30:00.000Z' WHERE patient_number = 'P123'"));
             };
         },
         PatientRecordExportOutcome::notFoundOrStale, "notFoundOrStale", 0},
        {"sensitive memory cleared while the archive is written", {kPin},
         [](Clinic& c, PromptHookGateway&) {
             // Gives the patient a rating before the hook is tied to that table, so the archive
             // has a row there to read. The clearing then falls in the middle of generation, after
             // the dialog has been answered.
             c.db().database()->execute(QStringLiteral(
                 "INSERT INTO star_ratings (patient_id, patient_name, rating) VALUES ('P123', 'Asha Rao', 5)"));
             c.hookTable(QStringLiteral("star_ratings"));
             c.hook = [] { SensitiveMemoryCacheRegistry::clearAll(); };
         },
         PatientRecordExportOutcome::failedGeneration, "failedGeneration", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh clinic per row is what lets the checks below expect exactly one log entry and a
        // folder without leftovers.
        Clinic c;
        // The process's guard over the TPM's presence key, as the registry knows it for this device.
        PrivilegedActionGuard& guard = PrivilegedActionGuard::instance();
        // The guard is a single instance for the process, so each row configures it again. Its
        // clock and random callbacks refer to this row's clinic, and those from the row before
        // would refer to one already destroyed.
        guard.configure(c.rig.primitives, gateway, [&c] { return c.rig.clock.now(); },
                        [&c](qsizetype n) { return c.rig.random(n); });
        // Answers for the test device alone; a session from any other device finds no registered
        // key.
        guard.setRegisteredPresenceKey([registered](const RegistrySession& s) -> std::optional<RegisteredPresenceKey> {
            return s.deviceId == guardtest::kDevice ? std::optional<RegisteredPresenceKey>(registered.snapshot())
                                                    : std::nullopt;
        });
        guard.setReceiptKeyVault(c.rig.vault);
        guard.setRegistryLifecycle(c.rig.lifecycle);
        guard.setArmed(true);

        c.clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
        PatientScreensWiring::forLocalDb(c.db()).fileDocument(QStringLiteral("P123"), scanBytes(), QString());
        // Some rows write bare rows: the sync-state set-up must be over first, or it finds them
        // half-way and ends "sync_bootstrap_sources_changed".
        c.db().waitForSyncStateBootstrap();
        row.setUp(c, *gateway);
        // The prompt's record keeps growing across rows and already holds the PIN request from key
        // creation, so the row is judged by the difference.
        const qsizetype askedBefore = static_cast<qsizetype>(device.prompt->asked().size());
        for (const QString& answer : row.answers)
            device.prompt->append(answer);

        const PatientRecordExportResult result = PatientRecordExportCommand::production()->execute(QStringLiteral("P123"));
        EXPECT_EQ(result.receipt.outcome, row.outcome);
        // Every answer was asked for: the TPM took the PIN (or turned the wrong one down).
        EXPECT_EQ(device.prompt->remaining(), 0);
        const auto asked = device.prompt->asked();
        ASSERT_EQ(static_cast<qsizetype>(asked.size()) - askedBefore, row.answers.size());
        // Two answers occur in the wrong-PIN row. The flag on the last prompt shows that the first
        // PIN was tried and turned down before the person cancelled.
        if (row.answers.size() == 2) {
            EXPECT_TRUE(asked.back().previousPinRefused);
        }
        EXPECT_EQ(c.dialog->asked, row.dialogAsked);

        const QStringList audit = c.auditRows();
        // Fatal, because the text of entry 0 is read below.
        ASSERT_EQ(audit.size(), 1);
        const bool saved = row.outcome == PatientRecordExportOutcome::saved;
        EXPECT_EQ(c.filesInOut(), saved ? QStringList{QStringLiteral("halvyra-patient-record.zip")} : QStringList{});
        if (!saved) {
            // An export that saved nothing logs its outcome and the patient number, with no counts
            // and no digest.
            EXPECT_EQ(audit[0], QStringLiteral("export_patient_record | patient_record_export;outcome=")
                                    + QString::fromLatin1(row.outcomeName) + QStringLiteral(" | P123"));
            continue;
        }
        const ZipContents zip = ZipContents::read(c.savedPath());
        ASSERT_TRUE(zip.readable);
        EXPECT_TRUE(zip.crcOk);
        const QStringList documents = zip.names().filter(QStringLiteral("documents/"));
        ASSERT_EQ(documents.size(), 1);
        EXPECT_EQ(zip.bytes(documents[0]), scanBytes());
        // The raw bytes are kept because the log's digest covers them exactly; JSON written out
        // again after parsing could differ and hash to something else.
        const QByteArray manifestBytes = zip.bytes(QStringLiteral("export_manifest.json"));
        const JsonObject manifest = JsonReader::read(manifestBytes).value.toObject();
        EXPECT_EQ(manifest.value(QStringLiteral("scope")).toString(), QStringLiteral("patient"));
        EXPECT_EQ(manifest.value(QStringLiteral("patient_id")).toString(), QStringLiteral("P123"));
        QStringList listed;
        for (const JsonValue& v : manifest.value(QStringLiteral("files")).toArray())
            listed.append(v.toString());
        // The document must be named in the manifest as well as present in the archive.
        EXPECT_TRUE(listed.contains(documents[0]));
        // The files figure is the number of entries in the zip, the manifest included, and the
        // digest is computed afresh from the saved copy. The entry therefore has to describe the
        // file that was really written.
        EXPECT_EQ(audit[0], QStringLiteral("export_patient_record | patient_record_export;outcome=saved;files=")
                                + QString::number(zip.entries.size())
                                + QStringLiteral(";documents=1;clinical_resources=0;manifest_sha256=")
                                + ByteCodecs::hexEncode(CryptoPrimitives::sha256(manifestBytes))
                                + QStringLiteral(" | P123"));
    }
}

}  // namespace
