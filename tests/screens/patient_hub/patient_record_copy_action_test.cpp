/*
 * Clicks the record-copy button in a patient hub and checks the written zip, the snack text and
 * the access-log row, then checks who may see the button and how outcomes are worded. The two
 * tests with a window point the shared ClinicUserStore at their own clinic database, so both put
 * an empty configuration back at the end. The message test needs no window, as it feeds receipts
 * straight to messageFor.
 */
#include "app/clinic_user_composition.h"
#include "screens/patient_hub/patient_record_copy_action.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "services/record_export/patient_record_export_audit_receipt.h"
#include "services/security/privileged_guard_rig.h"
#include "support/test_hub_window.h"
#include "support/wait_until.h"
#include "support/zip_contents.h"
#include "widgets/clinical/clinical_button.h"

#include <QApplication>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

class FixedSaveDialog final : public ClinicalFileSaveDialog {
public:
    QString path;
    std::optional<QString> pickSavePath(const QString&, const QString&, FileType, const QStringList&,
                                        const QByteArray*) override
    {
        // Ignores the suggested name and filters. A path left unset comes back as an optional
        // holding an empty string, not as nullopt.
        return path;
    }
};

TEST(PatientRecordCopyAction, ADoctorGivesThePatientTheirRecordFromTheHub)
{
    // The rig's guard over the one the clinic's composition configured.
    TestHubWindow w;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    // Has to follow the ProcessGuard above, because PrivilegedActionGuard::instance() is evaluated
    // here and the backend is built on whatever it returns.
    ClinicUserStore::shared().configure(ClinicUserComposition::backend(w.clinic.db(), PrivilegedActionGuard::instance()));
    ClinicUserStore::shared().resetForTests();
    QTemporaryDir out;
    auto dialog = std::make_shared<FixedSaveDialog>();
    dialog->path = out.filePath(QStringLiteral("halvyra-patient-record.zip"));
    ClinicalFileSave::setDialog(dialog);
    w.clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
    // The explicit length counts 4 + 8 + 2 = 14 bytes, and 64 repeats make 896 bytes to compare
    // after the round trip through the zip.
    const QByteArray scan = QByteArray("\xFF\xD8\xFF\xE0 report \xFF\xD9", 14).repeated(64);
    w.env.fileDocument(QStringLiteral("P123"), scan, QString());

    PatientDetailScreen* hub = w.openHub(QStringLiteral("P123"));
    ClinicalButton* button = nullptr;
    // The button may be created or shown after the hub opens, so it is looked up again on every
    // poll and clicked once visible.
    waitUntil([&] {
        button = hub->findChild<ClinicalButton*>(QStringLiteral("documents-record-copy"));
        return button && button->isVisible();
    });
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    waitUntil([&] { return !w.snack().isEmpty(); });
    EXPECT_EQ(w.snack(), QStringLiteral("Saved with 1 file. It is not encrypted \u2014 it is theirs to keep."));
    const ZipContents zip = ZipContents::read(dialog->path);
    ASSERT_TRUE(zip.readable);
    EXPECT_TRUE(zip.crcOk);
    // Other entries may sit in the zip; just the names containing "documents/" count here, and one
    // filed scan must give one of them.
    QStringList documents = zip.names().filter(QStringLiteral("documents/"));
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(zip.bytes(documents[0]), scan);
    const auto audit = w.clinic.db().database()->query(
        QStringLiteral("SELECT entity_type, entity_id FROM access_log WHERE action = 'export_patient_record'"));
    ASSERT_EQ(audit.size(), 1);
    // Matches the prefix up to "files=" and leaves the number after it open.
    EXPECT_TRUE(audit[0].at(0).toText().startsWith(QStringLiteral("patient_record_export;outcome=saved;files=")));
    EXPECT_EQ(audit[0].at(1).toText(), QStringLiteral("P123"));
    // The first copy has to be finished before the second click, which must start a run of its
    // own.
    waitUntil([&] {
        auto* b = hub->findChild<ClinicalButton*>(QStringLiteral("documents-record-copy"));
        return b && !PatientRecordCopyAction::of(hub, QStringLiteral("P123"), [] { return true; })->running();
    });


    // When the access-log entry cannot be written the copy is reported as uncertain, never saved.
    w.clinic.db().database()->execute(QStringLiteral("DROP TABLE access_log"));
    auto* again = hub->findChild<ClinicalButton*>(QStringLiteral("documents-record-copy"));
    ASSERT_NE(again, nullptr);
    QTest::mouseClick(again, Qt::LeftButton, {}, again->rect().center());
    waitUntil([&] { return w.snack() == PatientRecordCopyAction::kUncertain; });

    // Pool work may still use the dialog, the store or the database, so it ends before the shared
    // dialog and backend are taken away and the locals are destroyed.
    QThreadPool::globalInstance()->waitForDone();
    ClinicalFileSave::setDialog(nullptr);
    ClinicUserStore::shared().configure({});
}

TEST(PatientRecordCopyAction, AReceptionistNeverSeesTheButton)
{
    TestHubWindow w;
    ClinicUserStore::shared().configure(ClinicUserComposition::backend(w.clinic.db(), PrivilegedActionGuard::instance()));
    ClinicUserStore::shared().resetForTests();
    const auto user = ClinicUserStore::shared().save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("4821"),
                                                     ClinicRole::assistant);
    ASSERT_TRUE(user);
    ASSERT_TRUE(ClinicUserStore::shared().signIn(user->id, QStringLiteral("4821")));
    w.clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
    PatientDetailScreen* hub = w.openHub(QStringLiteral("P123"));
    auto* action = PatientRecordCopyAction::of(hub, QStringLiteral("P123"), [] { return true; });
    // Until the capability is known, a hidden button proves nothing about the role. Waiting for it
    // makes the checks below speak for the assistant's sign-in.
    waitUntil([&] { return action->capabilityKnown(); });
    QCoreApplication::processEvents();
    auto* button = hub->findChild<ClinicalButton*>(QStringLiteral("documents-record-copy"));
    // The button does exist in the hub for this role; it is kept hidden instead of being left out.
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(action->allowed());
    EXPECT_FALSE(button->isVisible());
    ClinicUserStore::shared().signOut();
    ClinicUserStore::shared().configure({});
}

TEST(PatientRecordCopyAction, EachOutcomeHasItsMessageAndTone)
{
    using O = PatientRecordExportOutcome;
    struct Case {
        O outcome;
        // The file count goes into the sentence for a saved copy: 0 leaves it out, 1 gives "1
        // file" and 3 gives "3 files".
        std::optional<qint64> documents;
        const char16_t* message;
        bool error;
    };
    const Case cases[] = {
        {O::denied, {}, u"Only a doctor can give a patient their record.", true},
        {O::authorizationDenied, {}, u"That copy was not authorized. Nothing was written.", true},
        {O::notFoundOrStale, {}, u"This patient record is no longer available. Nothing was written.", true},
        {O::saveCancelledBeforeGeneration, {}, u"The save was cancelled. No copy was prepared.", false},
        {O::generatedButSaveCancelled, 2, u"The copy was prepared but not saved.", false},
        {O::failedSave, {}, u"That copy could not be written.", true},
        {O::failedGeneration, {}, u"That copy could not be prepared. Nothing was written.", true},
        {O::saved, 0, u"Saved. It is not encrypted \u2014 it is theirs to keep.", false},
        {O::saved, 1, u"Saved with 1 file. It is not encrypted \u2014 it is theirs to keep.", false},
        {O::saved, 3, u"Saved with 3 files. It is not encrypted \u2014 it is theirs to keep.", false},
    };
    for (const Case& c : cases) {
        PatientRecordExportAuditReceipt receipt;
        receipt.outcome = c.outcome;
        receipt.documents = c.documents;
        // Starts as the opposite of the expected tone, so a messageFor that never wrote the flag
        // would fail: a saved copy expects false and begins with true.
        bool error = !c.error;
        EXPECT_EQ(PatientRecordCopyAction::messageFor(receipt, &error), QString::fromUtf16(c.message));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
