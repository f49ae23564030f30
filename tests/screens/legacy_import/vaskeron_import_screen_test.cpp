/*
 * Runs the legacy import screen against a scripted import that reports one progress step, blocks
 * on a semaphore, and then returns a report or throws. The tests start an import, inspect the
 * screen while the import is held, release it, and wait until the screen stops running. Since the
 * release comes after startImport returns, the import has to run on another thread. Choosing a
 * folder and saving the report are replaced too, by functions that touch neither a dialog nor the
 * disk.
 */
#include "screens/legacy_import/vaskeron_import_screen.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/clinical_file_save_result.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"

#include <QPointer>
#include <QSemaphore>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

// The import the screen runs, scripted: it reports, then waits for the test to let it finish
// with the report or failure the test set.
struct ScriptedImport {
    // Starts with no permits, so acquire blocks until the test releases. A permit released before
    // the import gets there is kept, so the order of the two does not matter.
    QSemaphore release;
    std::mutex mutex;
    // Must be set whenever failure is empty, because the import dereferences it without a check.
    std::optional<ImportReport> report;
    std::exception_ptr failure;
    // Atomic because the import's thread counts while the test's thread reads.
    std::atomic<int> runs{0};

    // The functions capture this, so the script must outlive the screen. Both tests declare it
    // before the screen, so it is destroyed after it.
    VaskeronImportScreen::Environment environment()
    {
        VaskeronImportScreen::Environment env;
        env.runImport = [this](const QString&, const VaskeronImportScreen::Progress& progress) {
            ++runs;
            progress(QStringLiteral("Patients: 0 of 4 checked; 0 imported"), 0.05);
            release.acquire();
            std::lock_guard lock(mutex);
            // A set failure wins over the report, so a failing case needs to set nothing else.
            if (failure)
                std::rethrow_exception(failure);
            return *report;
        };
        // Answers before it returns, so the test can read the folder right after chooseFolder
        // without waiting.
        env.pickFolder = [](QWidget*, std::function<void(const QString&)> chosen) { chosen(QStringLiteral("/clinic/bundle")); };
        env.saveReport = [this](const QString& name, const QByteArray& text) {
            savedName = name;
            savedText = text;
            return ClinicalFileSaveResult::saved(QStringLiteral("/reports/") + name);
        };
        return env;
    }
    QString savedName;
    QByteArray savedText;
};

}  // namespace

// A run from start to report: input refused and the page kept open while it runs, the progress
// shown, the card's lines, the saved report, and a new folder clearing the card.
TEST(VaskeronImportScreen, RunsShowsProgressThenTheCardAndSavesIt)
{
    ScriptedImport script;
    ImportReport r;
    r.patients = 4;
    r.documents = 5;
    r.photosSealed = 7;
    r.photosNotInFolder = 1;
    r.photosNeverExported = 2;
    // The counts agree with each other: the 3 missing are the 1 not in the folder plus the 2 never
    // exported.
    r.photosMissing = 3;
    r.missingParts = {QStringLiteral("photos-2.zip")};
    r.failures = {QStringLiteral("bill B2: unreadable amount \"1,200\"; the bill was not imported")};
    script.report = r;
    VaskeronImportScreen screen(script.environment());
    screen.show();
    EXPECT_FALSE(screen.runButton()->isEnabled()) << "no folder chosen yet";
    // Leaving the busy state must not enable the button by itself; that also takes a folder.
    screen.runButton()->setBusy(false);  // as a theme change redraws it
    EXPECT_FALSE(screen.runButton()->isEnabled()) << "still no folder";
    screen.chooseFolder();
    ASSERT_EQ(screen.folder(), std::optional<QString>(QStringLiteral("/clinic/bundle")));
    EXPECT_TRUE(screen.runButton()->isEnabled());

    screen.startImport();
    // The import is still held at the semaphore, so these checks cannot race with its end.
    EXPECT_TRUE(screen.running());
    EXPECT_FALSE(screen.allowsPop());
    EXPECT_FALSE(screen.chooseButton()->isEnabled());
    waitUntil([&] { return screen.progressFraction() > 0; });
    EXPECT_EQ(screen.progressMessage(), QStringLiteral("Patients: 0 of 4 checked; 0 imported"));
    // A second run would raise runs to 2 and then block, as only one permit is released below.
    screen.startImport();  // ignored while running
    script.release.release();
    waitUntil([&] { return !screen.running(); });
    EXPECT_EQ(script.runs.load(), 1);
    EXPECT_TRUE(screen.allowsPop());
    ASSERT_TRUE(screen.report());
    const QStringList lines = screen.reportCardLines();
    // value(0) gives an empty string on an empty list, so a missing card fails this check instead
    // of stopping the program.
    EXPECT_EQ(lines.value(0), QStringLiteral("Some things did not come across"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Existing media files restored: 2")));
    EXPECT_TRUE(lines.contains(QStringLiteral("3 photo(s) or file(s) were not brought in.")));
    EXPECT_TRUE(lines.contains(QStringLiteral("1 of them are not in this folder yet. Add the missing part and run this again "
                                              "\u2014 what is already here will not be duplicated.")));
    EXPECT_TRUE(lines.contains(QStringLiteral("The part(s) still needed:\nphotos-2.zip")));
    EXPECT_TRUE(lines.contains(QStringLiteral("1 record(s) could not be brought in")));
    // Zero counts give no sentence on the card (the saved report lists them all).
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("0 "))) << line.toStdString();

    screen.saveReport();
    waitUntil([&] { return screen.saveMessage().has_value(); });
    EXPECT_TRUE(script.savedName.startsWith(QStringLiteral("halvyra-import-report-")));
    EXPECT_EQ(script.savedName.size(), QStringLiteral("halvyra-import-report-").size() + 14 + 4);
    EXPECT_EQ(*screen.saveMessage(), QStringLiteral("Saved to /reports/") + script.savedName);
    EXPECT_TRUE(script.savedText.contains("  never exported by the old app: 2\n"));
    EXPECT_TRUE(script.savedText.contains("  their patient was refused: 0\n"));

    screen.setFolder(QStringLiteral("/clinic/other"));
    EXPECT_FALSE(screen.report());
    EXPECT_FALSE(screen.saveMessage());
    EXPECT_TRUE(screen.reportCardLines().isEmpty());
}

// Each case throws another kind of exception and names the sentence left on the screen. A
// StateError keeps its "Bad state: " prefix, a FormatError and an ArgumentError show their message
// alone, and a plain runtime_error loses its leading "FormatException: ".
TEST(VaskeronImportScreen, AFailureEndsOnItsSentenceAndTheFolderStays)
{
    struct Case {
        std::exception_ptr failure;
        QString sentence;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(StateError(VaskeronImportService::kAlreadyRunning)),
         QStringLiteral("Bad state: An import is already running.")},
        {std::make_exception_ptr(FormatError(QStringLiteral("README.txt is present but contains no readable CSV row "
                                                            "declarations."))),
         QStringLiteral("README.txt is present but contains no readable CSV row declarations.")},
        {std::make_exception_ptr(ArgumentError(QStringLiteral("folder"), QStringLiteral("That folder does not exist: /x"))),
         QStringLiteral("That folder does not exist: /x")},
        {std::make_exception_ptr(std::runtime_error("FormatException: the zip part is damaged")),
         QStringLiteral("the zip part is damaged")},
    };
    for (const Case& c : cases) {
        // A new script and screen for each case, so no failure or permit carries over to the next.
        ScriptedImport script;
        script.failure = c.failure;
        VaskeronImportScreen screen(script.environment());
        screen.setFolder(QStringLiteral("/clinic/bundle"));
        screen.startImport();
        script.release.release();
        waitUntil([&] { return !screen.running(); });
        EXPECT_EQ(screen.failureSentence(), std::optional<QString>(c.sentence));
        EXPECT_FALSE(screen.report());
        EXPECT_EQ(screen.folder(), std::optional<QString>(QStringLiteral("/clinic/bundle")));
        EXPECT_TRUE(screen.runButton()->isEnabled());
    }
}
