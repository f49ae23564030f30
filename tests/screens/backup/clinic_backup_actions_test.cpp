/*
 * Runs the backup, check and restore actions with each outside step replaced by a callback that
 * records its arguments, then throws or returns what the test has set. A test arranges one
 * deviation, starts the action through a helper that answers the dialogs, and reads the result
 * from the page's statuses, its dialog and its busy flag. Tests with a table of cases can call
 * SetUp again to return the script to success, but the page, the counters and the recorded
 * arguments carry on, so those are cleared by hand or compared with running totals.
 */
#include "backup_actions_rig.h"

#include "runtime/state_error.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "services/security/clinical_canonical_database_export_authorization.h"
#include "services/security/privileged_action_denied.h"
#include "services/sensitive_memory_cache_registry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

// The three file actions of the Settings page over a scripted environment: the passphrase
// prompt, the order of the grant, the save and the busy flag, and every sentence each way can
// end with.
using backuprig::ActionsPage;

namespace {
// Has 26 characters and no space at either end, so the prompt accepts it.
const QString kPassphrase = QStringLiteral("monsoon clinic ledger 2024");

// Never refuses; refusals are thrown by requestAuthorization before this object is handed out. The
// count runs on through a whole test.
class CountingAuthorization final : public ClinicalCanonicalDatabaseExportAuthorization {
public:
    void consume() override { ++consumed; }
    int consumed = 0;
};

// Keeps what it was asked and returns the set answer. Resetting the answer plays a dismissed
// dialog.
class ScriptedSaveDialog final : public ClinicalFileSaveDialog {
public:
    std::optional<QString> pickSavePath(const QString& dialogTitle, const QString& suggestedFileName, FileType,
                                        const QStringList&, const QByteArray*) override
    {
        title = dialogTitle;
        suggested = suggestedFileName;
        ++asked;
        return answer;
    }
    std::optional<QString> answer;
    QString title, suggested;
    int asked = 0;
};

// Builds a report in one expression for the tables of cases. In these tests the path appears only
// in restore reports, where it names the database kept aside.
ClinicBackupReport report(bool ok, QMap<QString, qint64> counts, int media, std::optional<QString> message = std::nullopt,
                          std::optional<QString> mismatch = std::nullopt, std::optional<QString> path = std::nullopt)
{
    ClinicBackupReport r;
    r.ok = ok;
    r.tableCounts = std::move(counts);
    r.mediaFileCount = media;
    r.message = std::move(message);
    r.mismatch = std::move(mismatch);
    r.path = std::move(path);
    return r;
}

// The sum is 40 + 12 + 9 = 61 records in 3 tables, the figures in the expected sentences.
const QMap<QString, qint64> kCounts{{QStringLiteral("patients"), 40}, {QStringLiteral("bills"), 12},
                                    {QStringLiteral("device_settings"), 9}};

class BackupActionsTest : public ::testing::Test {
public:
    // Called by the framework and again by several loops over cases. It resets what the callbacks
    // will do, not what they have recorded, and leaves the page as it is.
    void SetUp() override
    {
        // Every case starts from a backup, check and restore that go well.
        exported = report(true, kCounts, 7);
        checked = report(true, kCounts, 7);
        restored = report(true, kCounts, 7, std::nullopt, std::nullopt, QStringLiteral("/data/clinic_local.db.replaced-1"));
        // A set value is the reason code the matching callback throws; an empty one lets the step
        // pass.
        denyGrant = captureDenied = restoreDenied = restoreRefused = std::nullopt;
        grantFails = exportThrows = clearCachesWhileExporting = false;
        pickerThrows = unreadable = checkThrows = captureFails = restoreGrantFails = restoreThrows = false;
        full = true;
        picked = QStringLiteral("/backups/clinic.hvbackup");
        // A new dialog for each call, so its count starts at zero and an answer reset by the last
        // case is back.
        save = std::make_shared<ScriptedSaveDialog>();
        save->answer = dir.filePath(QStringLiteral("clinic"));
        ClinicalFileSave::setDialog(save);
        env.requestAuthorization = [this]() -> std::shared_ptr<ClinicalCanonicalDatabaseExportAuthorization> {
            // Counted before the throws, so a refused request is a request too.
            ++grants;
            // The two exceptions end differently: a denial is shown to the user with its reason,
            // while a StateError at this step ends the backup without a word.
            if (denyGrant)
                throw PrivilegedActionDenied(*denyGrant);
            if (grantFails)
                throw StateError(QStringLiteral("presence_channel_broken"));
            return authorization;
        };
        env.exportFull = [this](const QString& destination, ClinicalCanonicalDatabaseExportAuthorization& auth,
                                const QString& passphrase) {
            auth.consume();
            exportedTo = destination;
            exportedWith = passphrase;
            // Sampled inside the call, because the flag is down again by the time the test sees
            // the outcome.
            busyWhileExporting = page.busy;
            if (exportThrows)
                throw StateError(QStringLiteral("disk_full"));
            // Clears the sensitive caches in the middle of the export and then lets it succeed, so
            // the action itself has to notice and turn a good report into a failure.
            if (clearCachesWhileExporting)
                SensitiveMemoryCacheRegistry::clearAll();
            // Written even when the report to return is a failure, so the tests can see that such
            // a file does not stay at the user's destination.
            QFile out(destination);
            out.open(QIODevice::WriteOnly);
            out.write("archive");
            return exported;
        };
        env.pickBackupFile = [this](QWidget*, const QString& title) -> std::optional<QString> {
            // Recorded first, so the title is known even when the picker is cancelled or throws.
            pickerTitles.append(title);
            if (pickerThrows)
                throw StateError(QStringLiteral("dialog_failed"));
            return picked;
        };
        // Decides between the two wordings of the later dialogs: a full archive with media, or a
        // file with database records only. It is called before the passphrase prompt, whose text
        // depends on it.
        env.isFullArchive = [this](const QString&) {
            if (unreadable)
                throw StateError(QStringLiteral("backup_file_unreadable"));
            return full;
        };
        env.check = [this](const QString& path, bool fullArchive, const QString& passphrase) {
            checkedWith = {path, passphrase};
            checkedFull = fullArchive;
            if (checkThrows)
                throw StateError(QStringLiteral("clinic_backup_v2_media_set"));
            return checked;
        };
        // First of the three restore steps: capture takes the chosen path, authorizeRestore asks
        // for the grant and restore does the work. The returned object passes between them and
        // stays empty here, as the scripted steps do not read it.
        env.captureRestore = [this](const QString& path) -> std::shared_ptr<BackupScreensEnvironment::AuthorizedRestore> {
            captured = path;
            if (captureDenied)
                throw PrivilegedActionDenied(*captureDenied);
            if (captureFails)
                throw StateError(QStringLiteral("restore_source_missing"));
            return std::make_shared<BackupScreensEnvironment::AuthorizedRestore>();
        };
        env.authorizeRestore = [this](BackupScreensEnvironment::AuthorizedRestore&) {
            ++restoreGrants;
            if (restoreDenied)
                throw PrivilegedActionDenied(*restoreDenied);
            if (restoreGrantFails)
                throw StateError(QStringLiteral("presence_channel_broken"));
        };
        env.restore = [this](BackupScreensEnvironment::AuthorizedRestore&, const QString& passphrase, bool fullArchive) {
            // Set before either throw, so a passphrase here means the restore was entered, even if
            // it then failed.
            restoredWith = passphrase;
            restoredFull = fullArchive;
            busyWhileRestoring = page.busy;
            // A denial can still come at this last step, after the grant was given.
            if (restoreRefused)
                throw PrivilegedActionDenied(*restoreRefused);
            if (restoreThrows)
                throw StateError(QStringLiteral("restore_reopen_failed"));
            return restored;
        };
    }
    // The dialog is set for the whole process and would otherwise outlive this test.
    void TearDown() override { ClinicalFileSave::setDialog(nullptr); }

    // Starts the backup and answers its passphrase prompt.
    void backUp(const QString& passphrase = kPassphrase)
    {
        // Has to return before the prompt is answered, since the next lines answer it. The helper
        // itself returns without waiting for the outcome, which is left to the caller.
        ClinicBackupActions::exportClinicToFile(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Choose a passphrase")));
        page.typePassphrase(passphrase);
    }
    // Starts a check or a restore and answers the dialogs up to its passphrase.
    void check()
    {
        ClinicBackupActions::verifyClinicBackup(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
        page.typePassphrase(kPassphrase);
    }
    void restore()
    {
        // Both dialogs must appear, so this helper serves only restores that get past the file and
        // its kind; later failures are left to the caller.
        ClinicBackupActions::restoreClinicFromFile(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Replace this clinic?")));
        page.press(QStringLiteral("backup-restore-confirm"));
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
        page.typePassphrase(kPassphrase);
    }
    // For cases where nothing should happen and so there is nothing to wait for: events are
    // handled for 50 ms, then the test looks.
    void settle() { QTest::qWait(50); }
    // Lets every task the action started end and hand its outcome back (the events go on being
    // delivered meanwhile: a task may wait for the UI thread).
    static void drain()
    {
        // Repeated because an outcome delivered by processEvents can start another task: one empty
        // pool does not prove the action is over. Four rounds cover a short chain of tasks, each
        // round with up to 60 seconds to finish.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(QTest::qWaitFor([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 60'000));
            QCoreApplication::processEvents();
        }
    }

    // Declared first and so destroyed last, after the page and the callbacks that write into it.
    QTemporaryDir dir;
    ActionsPage page;
    BackupScreensEnvironment env;
    std::shared_ptr<ScriptedSaveDialog> save;
    std::shared_ptr<CountingAuthorization> authorization = std::make_shared<CountingAuthorization>();
    ClinicBackupReport exported = report(true, kCounts, 7);
    ClinicBackupReport checked = report(true, kCounts, 7);
    ClinicBackupReport restored = report(true, kCounts, 7, std::nullopt, std::nullopt, QStringLiteral("/data/clinic_local.db.replaced-1"));
    std::optional<QString> denyGrant, captureDenied, restoreDenied, restoreRefused;
    bool grantFails = false, exportThrows = false, clearCachesWhileExporting = false;
    bool pickerThrows = false, unreadable = false, full = true, checkThrows = false;
    bool captureFails = false, restoreGrantFails = false, restoreThrows = false;
    std::optional<QString> picked = QStringLiteral("/backups/clinic.hvbackup");
    // SetUp does not reset these, so tests compare them with totals for the whole test.
    int grants = 0, restoreGrants = 0;
    QString exportedTo, exportedWith, captured, restoredWith;
    std::pair<QString, QString> checkedWith;
    bool checkedFull = false, restoredFull = false, busyWhileExporting = false, busyWhileRestoring = false;
    QStringList pickerTitles;
};
}  // namespace

// The prompt keeps a passphrase the rule refuses, with the rule's sentence under the field, and
// hands on an accepted one exactly as typed. Cancel closes it with nothing.
TEST_F(BackupActionsTest, ThePassphrasePromptHoldsBackARefusedPassphraseAndPassesTheRestAsTyped)
{
    ClinicBackupActions::exportClinicToFile(page.host(), env);
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Choose a passphrase")));
    EXPECT_EQ(page.dialog()->kind(), ClinicalDialogKind::confirmation);
    EXPECT_EQ(page.message(),
              QStringLiteral("This file holds database records and referenced patient media available on this device. It "
                             "is encrypted with a passphrase only you know - if you lose it, the backup cannot be opened "
                             "by anyone, including us."));
    EXPECT_EQ(page.button(QString::fromLatin1(PassphrasePrompt::kSubmitName))->label(), QStringLiteral("Continue"));
    EXPECT_EQ(page.passphraseField()->label(), QStringLiteral("Backup passphrase"));
    // Each text isolates a rule: the first has 11 characters, one too few; the second has 23 and
    // fails only for its last space. The third is both too short and starts with a space, and the
    // space is what gets reported, so that rule takes precedence.
    const struct {
        const char* typed;
        const char* error;
    } refused[] = {
        {"elevenchars", "Use at least 12 characters. This file is only as safe as its passphrase."},
        {"long enough passphrase ", "The passphrase cannot start or end with a space."},
        {" short", "The passphrase cannot start or end with a space."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.typed);
        page.typePassphrase(QString::fromLatin1(c.typed));
        settle();
        // Stops here if the prompt has closed, as the next line uses the field.
        ASSERT_TRUE(page.passphraseField()) << "the prompt stays open";
        EXPECT_EQ(page.passphraseField()->shownError().value_or(QString()), QString::fromLatin1(c.error));
    }
    // A new passphrase is typed twice: a second text that differs (one typo would leave a
    // backup nobody can open) holds the prompt with the second field's error.
    ASSERT_TRUE(page.repeatField());
    EXPECT_EQ(page.repeatField()->label(), QStringLiteral("Type the passphrase again"));
    // Both texts would pass on their own, with 21 and 20 characters; only the missing letter tells
    // them apart.
    page.typePassphrase(QStringLiteral("monsoon clinic ledger"), QStringLiteral("monsoon clinic ledgr"));
    settle();
    ASSERT_TRUE(page.repeatField()) << "the prompt stays open";
    EXPECT_EQ(page.repeatField()->shownError().value_or(QString()),
              QStringLiteral("The two passphrases are not the same. Type it again."));
    // Four refused attempts so far, and none has reached the grant.
    EXPECT_EQ(grants, 0);
    page.typePassphrase(QStringLiteral("twelve chars"));  // 12 with a space inside
    ASSERT_TRUE(page.waitForStatus());
    EXPECT_EQ(exportedWith, QStringLiteral("twelve chars"));

    // Cancel: nothing asked, nothing said.
    page.statuses.clear();
    ClinicBackupActions::exportClinicToFile(page.host(), env);
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Choose a passphrase")));
    page.press(QString::fromLatin1(PassphrasePrompt::kCancelName));
    ASSERT_TRUE(page.waitForNoDialog());
    settle();
    // The one grant is from the accepted passphrase above; the cancelled prompt added none.
    EXPECT_EQ(grants, 1);
    EXPECT_TRUE(page.statuses.isEmpty());
}

// The grant comes before the save dialog; the export runs under the busy flag and writes where
// the dialog answered; the snackbar says what the backup holds.
TEST_F(BackupActionsTest, ABackupAsksTheGrantThenTheDestinationAndSaysWhatItHolds)
{
    backUp();
    ASSERT_TRUE(page.waitForStatus());
    // That the grant comes first is shown by the next test, where a refused grant leaves the save
    // dialog unasked.
    EXPECT_EQ(grants, 1);
    EXPECT_EQ(authorization->consumed, 1);
    EXPECT_EQ(save->title, QStringLiteral("Save clinic backup"));
    EXPECT_EQ(save->suggested, QStringLiteral("halvyra-backup.hvbackup"));
    EXPECT_EQ(exportedWith, kPassphrase);
    EXPECT_TRUE(busyWhileExporting);
    EXPECT_FALSE(page.busy);
    // The dialog answered "clinic", so this also shows that the extension is added.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("clinic.hvbackup"))));
    EXPECT_EQ(page.statuses.last().text,
              QStringLiteral("Backed up 61 database records and 7 media files in an encrypted backup."));
    EXPECT_EQ(page.statuses.last().tone, ClinicalStatusTone::success);
}

// Every other end of a backup, and what it says (nothing, for a cancel or a grant that could not
// be asked for).
TEST_F(BackupActionsTest, EachWayABackupCanEndSaysItsSentence)
{
    // An empty said means the backup must end in silence. saveAsked marks how far it got: a failed
    // grant stops it before the save dialog, while the other endings come after it.
    const struct Case {
        const char* name;
        std::function<void(BackupActionsTest&)> arrange;
        std::optional<QString> said;
        bool saveAsked;
    } cases[] = {
        {"refused", [](BackupActionsTest& t) { t.denyGrant = QStringLiteral("administrator_required"); },
         QStringLiteral("This backup was not authorized (administrator_required). Nothing was written."), false},
        {"grant could not be asked", [](BackupActionsTest& t) { t.grantFails = true; }, std::nullopt, false},
        {"save dialog dismissed", [](BackupActionsTest& t) { t.save->answer.reset(); }, std::nullopt, true},
        {"report with a message",
         [](BackupActionsTest& t) {
             t.exported = report(false, {}, 0, QStringLiteral("Not enough free space to create the full backup. Free "
                                                              "space on the destination and try again."));
         },
         QStringLiteral("Backup failed: Not enough free space to create the full backup. Free space on the destination and "
                        "try again.. Nothing was written."),
         true},
        {"report with only a mismatch",
         [](BackupActionsTest& t) {
             // The report has no message, so the action builds a sentence from the mismatch text:
             // the part before the colon becomes the kind of record, and 41 and 40 become the two
             // counts.
             t.exported = report(false, kCounts, 0, std::nullopt, QStringLiteral("patients: 41 here, 40 in the backup"));
         },
         QStringLiteral("Backup failed: This device holds 41 patients where the backup holds 40. Nothing was written."), true},
        {"exporter failed", [](BackupActionsTest& t) { t.exportThrows = true; },
         QStringLiteral("The backup could not be written. Please try again."), true},
        {"signed out while writing", [](BackupActionsTest& t) { t.clearCachesWhileExporting = true; },
         QStringLiteral("The backup could not be written. Please try again."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before arrange, because it would put the changed settings back to success.
        SetUp();
        c.arrange(*this);
        page.statuses.clear();
        save->asked = 0;
        backUp();
        if (c.said) {
            ASSERT_TRUE(page.waitForStatus());
            EXPECT_EQ(page.statuses.last().text, *c.said);
            EXPECT_EQ(page.statuses.last().tone, ClinicalStatusTone::danger);
        } else {
            // A silent end gives no status to wait for. A closed prompt does not prove that the
            // work behind it is over, so the tasks are drained too before the list is expected to
            // be empty.
            ASSERT_TRUE(page.waitForNoDialog());
            drain();
            EXPECT_TRUE(page.statuses.isEmpty());
        }
        EXPECT_EQ(save->asked, c.saveAsked ? 1 : 0);
        EXPECT_FALSE(page.busy);
        // All cases share one directory, so a file left by one would also fail those after it.
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("clinic.hvbackup")))) << "nothing at the destination";
    }
}

// A check: the file, then the passphrase (its message by the kind of file), then one dialog with
// "Close"; a file that cannot be read or picked ends before any prompt.
TEST_F(BackupActionsTest, ACheckSaysWhatTheBackupHoldsOrWhyItCannotBeTrusted)
{
    // A database-only check promises less than a full one: its text must say that only row counts
    // were compared and that media is not in the file.
    const QString dbOnly = QStringLiteral(
        "It opened successfully and contains 61 database records across 3 tables. The checked table row counts were not "
        "behind the current database (where one was available); this check does not prove record or file contents are "
        "intact. Photos, scans and document files are not inside it.");
    // The failed reports show how the message is put together. With neither message nor mismatch a
    // general sentence stands in; with both, the mismatch follows the message after a blank line.
    // A table name without a staff word is left out: star_ratings with 3 and 1 becomes "3 records
    // of one kind" where the backup holds 1.
    const struct Case {
        const char* name;
        bool full;
        ClinicBackupReport report;
        ClinicalDialogKind kind;
        QString title, message;
    } cases[] = {
        {"archive", true, report(true, kCounts, 7), ClinicalDialogKind::information, QStringLiteral("This backup works"),
         QStringLiteral("The encrypted backup opened and its referenced media matched. It contains 61 database records "
                        "and 7 media files. This check did not replace anything on this device.")},
        {"database only", false, report(true, kCounts, 0), ClinicalDialogKind::information,
         QStringLiteral("This backup works"), dbOnly},
        {"no message", true, report(false, kCounts, 0), ClinicalDialogKind::destructive,
         QStringLiteral("This backup cannot be trusted"), QStringLiteral("The backup did not match.")},
        {"behind the clinic", false,
         report(false, kCounts, 0, QStringLiteral("This backup is older than the clinic on this device, or is missing records."),
                QStringLiteral("patients: 41 here, 40 in the backup")),
         ClinicalDialogKind::destructive, QStringLiteral("This backup cannot be trusted"),
         QStringLiteral("This backup is older than the clinic on this device, or is missing records.\n\nThis device holds "
                        "41 patients where the backup holds 40.")},
        {"behind in a kind staff have no word for", false,
         report(false, kCounts, 0, QStringLiteral("This backup is older than the clinic on this device, or is missing records."),
                QStringLiteral("star_ratings: 3 here, 1 in the backup")),
         ClinicalDialogKind::destructive, QStringLiteral("This backup cannot be trusted"),
         QStringLiteral("This backup is older than the clinic on this device, or is missing records.\n\nThis device holds "
                        "3 records of one kind where the backup holds 1.")},
    };
    // SetUp is not called in this loop, so the busy count and the picker titles build up across
    // the cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        full = c.full;
        checked = c.report;
        ClinicBackupActions::verifyClinicBackup(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
        EXPECT_EQ(page.message(), ClinicBackupActions::passphraseMessage(c.full));
        EXPECT_EQ(page.button(QString::fromLatin1(PassphrasePrompt::kSubmitName))->label(), QStringLiteral("Check backup"));
        page.typePassphrase(kPassphrase);
        ASSERT_TRUE(page.waitForDialog(c.title));
        EXPECT_EQ(page.dialog()->kind(), c.kind);
        EXPECT_EQ(page.message(), c.message);
        EXPECT_EQ(checkedWith, std::make_pair(*picked, kPassphrase));
        EXPECT_EQ(checkedFull, c.full);
        page.press(QStringLiteral("backup-result-close"));
        ASSERT_TRUE(page.waitForNoDialog());
        // The distance from the start of the table is the index, so the third case expects 2 + 1 =
        // 3 busy spells: one for each check.
        EXPECT_EQ(page.busySpells, &c - cases + 1);
        EXPECT_FALSE(page.busy);
    }
    EXPECT_EQ(pickerTitles.first(), QStringLiteral("Choose a backup file to check"));
    // A finished check speaks through its dialog alone, whether it passed or not.
    EXPECT_TRUE(page.statuses.isEmpty());

    // The loop compared the prompt with this same function, which would not catch a changed
    // wording; here the text itself is pinned.
    const QString mode = ClinicBackupActions::passphraseMessage(true);
    EXPECT_EQ(mode, QStringLiteral("Enter the passphrase for this encrypted database and media backup."));
    EXPECT_EQ(ClinicBackupActions::passphraseMessage(false),
              QStringLiteral("Enter the passphrase this backup was created with. This file contains database records only; "
                             "photos, scans and document files are not inside it."));

    // These end before there is a prompt to answer, so the loop starts the action directly instead
    // of through check().
    const struct Early {
        const char* name;
        std::function<void(BackupActionsTest&)> arrange;
        std::optional<QString> said;
    } early[] = {
        {"picker cancelled", [](BackupActionsTest& t) { t.picked.reset(); }, std::nullopt},
        {"picker failed", [](BackupActionsTest& t) { t.pickerThrows = true; },
         QStringLiteral("The backup file could not be selected. Please try again.")},
        {"file unreadable", [](BackupActionsTest& t) { t.unreadable = true; },
         QStringLiteral("The selected backup could not be read.")},
    };
    for (const Early& e : early) {
        SCOPED_TRACE(e.name);
        SetUp();
        e.arrange(*this);
        page.statuses.clear();
        ClinicBackupActions::verifyClinicBackup(page.host(), env);
        settle();
        EXPECT_FALSE(page.dialog()) << "no passphrase prompt";
        if (e.said) {
            ASSERT_EQ(page.statuses.size(), 1);
            EXPECT_EQ(page.statuses.last().text, *e.said);
            EXPECT_EQ(page.statuses.last().tone, ClinicalStatusTone::danger);
        } else {
            EXPECT_TRUE(page.statuses.isEmpty());
        }
    }

    SetUp();
    // Set after SetUp, which clears it. An exception means the check reached no verdict, so it is
    // reported as a status and not as a backup that cannot be trusted.
    checkThrows = true;
    page.statuses.clear();
    check();
    ASSERT_TRUE(page.waitForStatus());
    EXPECT_EQ(page.statuses.last().text, QStringLiteral("The backup check could not finish. Please try again."));
    EXPECT_FALSE(page.dialog());
    EXPECT_FALSE(page.busy);
}

// A restore: the file, "Replace this clinic?" naming it, the passphrase, the grant, then the
// restore under the busy flag and its dialog.
TEST_F(BackupActionsTest, ARestoreIsConfirmedAuthorizedAndReportedInADialog)
{
    // The path in the report has two meanings. After a success it is the replaced clinic's
    // database, which the database-only text names and the archive text only mentions as retained
    // data. After a failure it is a recovery file that must not be deleted. The rolled back case
    // has neither path nor message and gets the general sentence.
    const struct Case {
        const char* name;
        bool full;
        ClinicBackupReport report;
        QString title, message;
    } cases[] = {
        {"archive", true, report(true, kCounts, 7, std::nullopt, std::nullopt, QStringLiteral("/data/old.db")),
         QStringLiteral("This clinic has been restored"),
         QStringLiteral("61 database records and 7 media files were restored. Current patient erasures remain in effect. "
                        "Close and reopen Halvyra to refresh all screens. Previous data has been retained for recovery.")},
        {"database only", false, report(true, kCounts, 0, std::nullopt, std::nullopt, QStringLiteral("/data/old.db")),
         QStringLiteral("This clinic has been restored"),
         QStringLiteral("61 database records across 3 tables are back on this device. Photos, scans and document files "
                        "are not inside it. Close and reopen Halvyra so every screen reads the restored records.\n\nThe "
                        "clinic that was here before is kept at /data/old.db. Delete it once you are satisfied.")},
        {"rolled back", false, report(false, {}, 0), QStringLiteral("Restore needs attention"),
         QStringLiteral("That backup could not be restored.")},
        {"kept aside", true,
         report(false, {}, 0, QStringLiteral("The restore failed and the original clinic could not be put back "
                                             "automatically."),
                std::nullopt, QStringLiteral("/data/old.db")),
         QStringLiteral("Restore needs attention"),
         QStringLiteral("The restore failed and the original clinic could not be put back automatically.\n\nRecovery file: "
                        "/data/old.db. Do not delete this file. Contact support before trying another restore.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        full = c.full;
        restored = c.report;
        ClinicBackupActions::restoreClinicFromFile(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Replace this clinic?")));
        EXPECT_EQ(page.dialog()->kind(), ClinicalDialogKind::destructive);
        EXPECT_EQ(page.message(), ClinicBackupActions::restoreConfirmation(c.full, *picked));
        // Names the file on a line of its own, so the user can see which backup is about to
        // replace the clinic.
        EXPECT_TRUE(page.message().endsWith(QStringLiteral("\n\n/backups/clinic.hvbackup")));
        EXPECT_EQ(page.button(QStringLiteral("backup-restore-confirm"))->label(), QStringLiteral("Replace from backup"));
        page.press(QStringLiteral("backup-restore-confirm"));
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
        EXPECT_EQ(page.message(), ClinicBackupActions::passphraseMessage(c.full));
        EXPECT_EQ(page.button(QString::fromLatin1(PassphrasePrompt::kSubmitName))->label(), QStringLiteral("Restore clinic"));
        page.typePassphrase(kPassphrase);
        ASSERT_TRUE(page.waitForDialog(c.title));
        EXPECT_EQ(page.dialog()->kind(), c.report.ok ? ClinicalDialogKind::information : ClinicalDialogKind::destructive);
        EXPECT_EQ(page.message(), c.message);
        EXPECT_EQ(restoredWith, kPassphrase);
        EXPECT_EQ(restoredFull, c.full);
        EXPECT_TRUE(busyWhileRestoring);
        EXPECT_FALSE(page.busy);
        page.press(QStringLiteral("backup-result-close"));
        ASSERT_TRUE(page.waitForNoDialog());
    }
    EXPECT_EQ(pickerTitles.first(), QStringLiteral("Choose a backup file to restore"));
    // Pins the literal texts, since the loop compared the dialog with the function that makes
    // them.
    EXPECT_EQ(ClinicBackupActions::restoreConfirmation(false, QStringLiteral("/b.hvdb")),
              QStringLiteral("Database records on this device will be replaced with the ones in this backup. Photos, scans "
                             "and document files are not inside it and will not be replaced by this file. The clinic that "
                             "is here now is kept aside as a file, not deleted, so this can be undone.\n\n/b.hvdb"));
    EXPECT_EQ(ClinicBackupActions::restoreConfirmation(true, QStringLiteral("/b.hvbackup")),
              QStringLiteral("Database records and media referenced by this backup will replace the corresponding clinic "
                             "data on this device. Current patient erasures still apply. Previous data is retained for "
                             "recovery.\n\n/b.hvbackup"));

    // Declining the confirmation ends it: no passphrase, no grant.
    ClinicBackupActions::restoreClinicFromFile(page.host(), env);
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Replace this clinic?")));
    page.press(QStringLiteral("backup-restore-cancel"));
    ASSERT_TRUE(page.waitForNoDialog());
    settle();
    // Still four, one for each case in the table: declining did not ask for another.
    EXPECT_EQ(restoreGrants, int(std::size(cases)));
    EXPECT_TRUE(page.statuses.isEmpty());
}

// A restore that is refused, cannot be authorized or cannot be confirmed says so in a snackbar;
// one whose file cannot be captured ends without a word. Nothing but a granted restore runs.
TEST_F(BackupActionsTest, ARestoreThatDoesNotRunSaysWhyInItsOwnTone)
{
    // Shared by every refusal except a cancelled confirmation of a database-only restore. For
    // database-only files a sentence about the missing media is added.
    const QString again = QStringLiteral("This restore could not be authorized. Nothing was changed. Try selecting the "
                                         "backup again.");
    // The tone follows the cause: info when the user cancelled the confirmation, warning for other
    // denials, danger for failures that are reported. In the silent case the tone is not looked
    // at. restoreRan is true for the last two, where the restore was entered and then threw.
    const struct Case {
        const char* name;
        bool full;
        std::function<void(BackupActionsTest&)> arrange;
        std::optional<QString> said;
        ClinicalStatusTone tone;
        bool restoreRan;
    } cases[] = {
        {"archive refused", true, [](BackupActionsTest& t) { t.restoreDenied = QStringLiteral("administrator_required"); },
         again, ClinicalStatusTone::warning, false},
        {"archive, confirmation cancelled", true,
         [](BackupActionsTest& t) { t.restoreDenied = QStringLiteral("presence_cancelled"); }, again,
         ClinicalStatusTone::info, false},
        {"database only, confirmation cancelled", false,
         [](BackupActionsTest& t) { t.restoreDenied = QStringLiteral("presence_cancelled"); },
         QStringLiteral("The restore did not run because the confirmation was cancelled. Nothing was changed. Photos, "
                        "scans and document files are not inside it."),
         ClinicalStatusTone::info, false},
        {"database only, refused", false, [](BackupActionsTest& t) { t.restoreDenied = QStringLiteral("grant_invalid"); },
         again + QStringLiteral(" Photos, scans and document files are not inside it."), ClinicalStatusTone::warning,
         false},
        {"invalid path", false, [](BackupActionsTest& t) { t.captureDenied = QStringLiteral("restore_path_invalid"); },
         again + QStringLiteral(" Photos, scans and document files are not inside it."), ClinicalStatusTone::warning,
         false},
        {"capture failed", true, [](BackupActionsTest& t) { t.captureFails = true; }, std::nullopt,
         ClinicalStatusTone::neutral, false},
        {"grant could not be asked", true, [](BackupActionsTest& t) { t.restoreGrantFails = true; },
         QStringLiteral("Restore authorization could not finish. The restore did not start."), ClinicalStatusTone::danger,
         false},
        {"grant spent at the restore", true,
         [](BackupActionsTest& t) { t.restoreRefused = QStringLiteral("restore_source_identity_changed"); }, again,
         ClinicalStatusTone::warning, true},
        {"restore outcome unknown", true, [](BackupActionsTest& t) { t.restoreThrows = true; },
         QStringLiteral("Restore could not be confirmed. Close and reopen Halvyra to check its state before trying again."),
         ClinicalStatusTone::danger, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        full = c.full;
        // Cleared because a passphrase left from an earlier case would look like a restore that
        // ran.
        restoredWith.clear();
        page.statuses.clear();
        page.busySpells = 0;
        // Passes for the capture cases too, so the capture must come after the passphrase: before
        // it, a failure would keep the prompt from opening.
        restore();
        if (c.said) {
            ASSERT_TRUE(page.waitForStatus());
            EXPECT_EQ(page.statuses.last().text, *c.said);
            EXPECT_EQ(page.statuses.last().tone, c.tone);
        } else {
            ASSERT_TRUE(page.waitForNoDialog());
            drain();
            EXPECT_TRUE(page.statuses.isEmpty());
        }
        EXPECT_FALSE(page.dialog());
        EXPECT_EQ(!restoredWith.isEmpty(), c.restoreRan);
        // A restore that was never granted must not make the page busy, not even briefly, so the
        // spells are counted as well as the final state.
        EXPECT_EQ(page.busySpells, c.restoreRan ? 1 : 0) << "busy only once the grant is there";
        EXPECT_FALSE(page.busy);
    }
}
