// The clinic export through the program's composition: the staff roster with its access log in
// the database, the process's privileged action guard over the guard rig's presence key, and a
// save dialog that answers what the case scripts.

#include "services/record_export/record_copy_rig.h"

#include "screens/settings/clinic_export_screen.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/plain_export/clinic_plain_export_command.h"
#include "support/wait_until.h"
#include "support/zip_contents.h"
#include "widgets/clinical/clinical_button.h"

#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/security/privileged_action_denied.h"

#include <QApplication>
#include <QTest>
#include <QCryptographicHash>
#include <gtest/gtest.h>

using namespace recordcopy;

namespace {

// Runs the plain clinic export through ClinicExportScreen::run over a table of situations, through
// the export command itself, and from the screen's button. Each run has its own Clinic with a
// database, a scripted save dialog and an output folder, and results are read back from the
// returned outcome, the access log, the dialog's record and the files left behind. The signed-in
// user lives in a shared ClinicUserStore, so it is reset after each run to keep one doctor from
// leaking into the next. The helper here drops the three-byte UTF-8 mark before decoding a CSV.
QString text(const QByteArray& utf8WithBom) { return QString::fromUtf8(utf8WithBom.mid(3)); }

const QString kExportFile = QStringLiteral("halvyra-clinic-export.zip");

// Returns the export entries oldest first, each as type and id joined by a bar, such as
// "clinic_export;outcome=saved | plain_export". Comparing the whole list also catches a missing or
// second entry.
QStringList exportLog(Clinic& c)
{
    QStringList rows;
    for (const SqlRow& r : c.db().database()->query(QStringLiteral(
             "SELECT entity_type, entity_id FROM access_log WHERE action = 'export_clinic' ORDER BY id")))
        rows.append(r.at(0).toText() + QStringLiteral(" | ") + r.at(1).toText());
    return rows;
}

// Creates a new user and signs in as them, taking over from anyone signed in before; the case that
// swaps doctors mid-export depends on this. Uses EXPECT because an ASSERT cannot be used in a
// function that returns a value.
ClinicUser signInAs(const QString& name, const QString& pin, ClinicRole role)
{
    const std::optional<ClinicUser> user = ClinicUserStore::shared().save(std::nullopt, name, pin, role);
    EXPECT_TRUE(user);
    EXPECT_TRUE(ClinicUserStore::shared().signIn(user->id, pin));
    return *user;
}

struct Case {
    const char* name;
    // Runs after the loop has set the patient and the dialog's answer, so a case can override
    // either.
    std::function<void(Clinic&)> setUp;
    QString outcome;
    QString message;
    ClinicalStatusTone tone;
    // Zero means the export was refused before a destination was asked for; one means it got as
    // far as the dialog.
    int dialogAsked;
    bool saved;
};

}  // namespace

TEST(ClinicExportScreen, EveryOutcomeIsOneAccessLogEntryAndItsSentenceAndOnlyASaveLeavesAFile)
{
    const Case cases[] = {
        {"saved", [](Clinic&) { signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor); },
         QStringLiteral("saved"), QStringLiteral("Written. It is not encrypted \u2014 keep it like paper records."),
         ClinicalStatusTone::success, 1, true},
        {"nobody signed in", [](Clinic&) {}, QStringLiteral("capability_denied"),
         QStringLiteral("Only a doctor can export the whole clinic."), ClinicalStatusTone::warning, 0, false},
        {"an assistant",
         [](Clinic&) { signInAs(QStringLiteral("Kiran"), QStringLiteral("1357"), ClinicRole::assistant); },
         QStringLiteral("capability_denied"), QStringLiteral("Only a doctor can export the whole clinic."),
         ClinicalStatusTone::warning, 0, false},
        {"presence cancelled",
         [](Clinic& c) {
             // A doctor is signed in first so that the role check passes and the cancelled
             // presence is what stops the export. The outcome is therefore authorization_denied
             // and not capability_denied.
             signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
             c.rig.presenceAnswer = MethodReply::error(QStringLiteral("user_presence_cancelled"));
         },
         QStringLiteral("authorization_denied"),
         QStringLiteral("The export did not run because the confirmation was cancelled. Nothing was written."),
         ClinicalStatusTone::info, 0, false},
        {"another doctor signs in while the save dialog is open",
         [](Clinic& c) {
             signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
             // The second user is a doctor too, so the refusal comes from the change of person and
             // not from a missing role.
             c.dialog->onPick = [] { signInAs(QStringLiteral("Dr Arun"), QStringLiteral("2468"), ClinicRole::doctor); };
         },
         QStringLiteral("capability_denied"), QStringLiteral("Only the same signed-in doctor can finish this export."),
         ClinicalStatusTone::warning, 1, false},
        {"the save dialog closed",
         [](Clinic& c) {
             signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
             // Removes the path the loop had set, which is how the dialog reports being closed.
             // This outcome has no message.
             c.dialog->answer.reset();
         },
         QStringLiteral("save_cancelled_before_generation"), QString(), ClinicalStatusTone::info, 1, false},
        {"a format error in the archive: an unreadable opt-out register",
         [](Clinic& c) {
             signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
             // Written with plain SQL, past the code that normally keeps this setting. The
             // register is read only after the dialog, hence one dialog and a failed generation.
             c.db().database()->execute(
                 QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('messaging_opt_out_v1', '')"));
         },
         QStringLiteral("failed_generation"),
         QStringLiteral("The export stopped because a clinical resource is corrupt. Nothing was written."),
         ClinicalStatusTone::danger, 1, false},
        {"sensitive memory cleared while the archive is written",
         [](Clinic& c) {
             signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
             // A bare row must not meet the sync-state set-up half-way.
             c.db().waitForSyncStateBootstrap();
             c.db().database()->execute(QStringLiteral(
                 "INSERT INTO star_ratings (patient_id, patient_name, rating) VALUES ('P123', 'Asha Rao', 5)"));
             c.hookTable(QStringLiteral("star_ratings"));
             // Clears the caches while the archive is being produced. The outcome matches the
             // corrupt register's, so only the message tells the two failures apart.
             c.hook = [] { SensitiveMemoryCacheRegistry::clearAll(); };
         },
         QStringLiteral("failed_generation"), QStringLiteral("The export did not finish. Nothing usable was written."),
         ClinicalStatusTone::danger, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Clinic c;
        c.clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
        const QString chosen = c.out.filePath(kExportFile);
        c.dialog->answer = chosen;
        // Must follow the default answer above; run the other way round, the loop would overwrite
        // the closed dialog.
        k.setUp(c);
        const ClinicExportScreen::RunResult r = ClinicExportScreen::run(ClinicExportScreen::production(), {});
        EXPECT_EQ(r.outcome, k.outcome);
        EXPECT_EQ(r.message, k.message);
        // Without a sentence there is nothing to colour, so the tone is left unchecked.
        if (!k.message.isEmpty()) {
            EXPECT_EQ(r.tone, k.tone);
        }
        EXPECT_EQ(exportLog(c), QStringList{QStringLiteral("clinic_export;outcome=") + k.outcome
                                            + QStringLiteral(" | plain_export")});
        EXPECT_EQ(c.dialog->asked, k.dialogAsked);
        if (k.dialogAsked) {
            EXPECT_EQ(c.dialog->title, QStringLiteral("Save a plain copy of the clinic"));
            EXPECT_EQ(c.dialog->suggested, kExportFile);
        }
        // Lists the whole folder, so a partial or temporary file left by a failed export would
        // fail here too.
        EXPECT_EQ(c.filesInOut(), k.saved ? QStringList{kExportFile} : QStringList{});
        if (k.saved) {
            EXPECT_EQ(r.savedPath, chosen);
            const ZipContents zip = ZipContents::read(chosen);
            ASSERT_TRUE(zip.readable);
            EXPECT_TRUE(zip.names().contains(QStringLiteral("export_manifest.json")));
            // A header and the one patient row, joined by a single CRLF with none at the end, give
            // 1.
            EXPECT_EQ(text(zip.bytes(QStringLiteral("patients.csv"))).count(QStringLiteral("\r\n")), 1);
        }
        c.dialog->onPick = nullptr;
        ClinicUserStore::shared().resetForTests();
    }
}

// The grant is single-use and bound to the clinic export: a second write with it is refused
// and writes nothing.
TEST(ClinicExportScreen, AnAuthorizationServesOneArchiveOnly)
{
    Clinic c;
    signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
    ClinicPlainExportCommand command;
    EXPECT_EQ(ClinicPlainExportCommand::actionDigest(),
              QCryptographicHash::hash("clinic-plain-export", QCryptographicHash::Sha256));
    // Needs the doctor signed in above. The same authorization object is passed to both writes
    // below.
    const ClinicPlainExportAuthorization authorization = command.authorize();
    auto filings = ClinicPlainExportCommand::installed().openFilingIntents(c.db());
    const QStringList namespaces = c.db().commitPath().loadAuthenticatedSyncTenantBinding().acceptedTenantNamespaces;
    ClinicPlainArchiveReport first =
        command.writeClinicArchiveToPath(c.db(), namespaces, authorization, *filings, c.out.filePath(QStringLiteral("a.zip")));
    first.wipeManifest();
    // Everything but the file name repeats the first call, so the used grant is the only reason
    // left for a refusal.
    try {
        (void)command.writeClinicArchiveToPath(c.db(), namespaces, authorization, *filings,
                                               c.out.filePath(QStringLiteral("b.zip")));
        ADD_FAILURE() << "the grant served twice";
    } catch (const PrivilegedActionDenied& e) {
        EXPECT_EQ(e.denialCode(), QStringLiteral("grant_invalid"));
    }
    // The exact list shows both that the first archive stayed and that the refused write created
    // no b.zip.
    EXPECT_EQ(c.filesInOut(), QStringList{QStringLiteral("a.zip")});
    ClinicUserStore::shared().resetForTests();
}

// The screen: the button runs the export, is busy meanwhile, and a success shows where the
// archive went.
TEST(ClinicExportScreen, AnExportFromTheButtonShowsWhereItWasWritten)
{
    Clinic c;
    signInAs(QStringLiteral("Dr Meera"), QStringLiteral("4821"), ClinicRole::doctor);
    bool sawBusy = false;
    ClinicExportScreen screen;
    c.dialog->onPick = [&] {
        // The dialog callback runs off the UI thread, so the busy state is read over there while
        // the callback waits. Blocking also means sawBusy is written before the export goes on.
        // Called on the UI thread itself, this would deadlock.
        QMetaObject::invokeMethod(qApp, [&] { sawBusy = sawBusy || screen.busy(); }, Qt::BlockingQueuedConnection);
    };
    const QString chosen = c.out.filePath(kExportFile);
    c.dialog->answer = chosen;
    screen.show();
    ASSERT_TRUE(screen.exportButton()->isEnabled());
    screen.exportButton()->click();
    // The path is set by a successful export, so a failed one would leave this wait unmet.
    waitUntil([&] { return screen.writtenPath().has_value(); });
    EXPECT_EQ(*screen.writtenPath(), chosen);
    EXPECT_TRUE(sawBusy);
    EXPECT_FALSE(screen.busy());
    EXPECT_TRUE(screen.exportButton()->isEnabled());
    EXPECT_EQ(screen.lastMessage(), QStringLiteral("Written. It is not encrypted \u2014 keep it like paper records."));
    EXPECT_EQ(exportLog(c), QStringList{QStringLiteral("clinic_export;outcome=saved | plain_export")});
    if (const QString out = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !out.isEmpty()) {
        screen.resize(1000, 1100);
        // Several rounds, because one layout change can queue another after the resize.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QTest::qWait(200);
        screen.grab().save(out + QStringLiteral("/clinic-export.png"));
    }
    // The callback refers to screen and sawBusy, which are destroyed before the Clinic that holds
    // it.
    c.dialog->onPick = nullptr;
    ClinicUserStore::shared().resetForTests();
}
