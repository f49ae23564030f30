/*
 * Drives the retention section of a patient hub against a fake store, covering the hold and its
 * release, failed reads and writes, a lost binding and a redraw. The Hub fixture supplies the
 * hooks and store functions as lambdas over its own flags, so a test sets a flag, presses the
 * button and reads back the line, the label and the recorded writes. A semaphore can hold a write
 * open to show the busy state. Reads are followed through the section's read counter, which the
 * tests note before acting and wait on afterwards.
 */
#include "screens/patient_hub/patient_retention_section.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QLineEdit>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

namespace {

// Several rounds, because handling one posted event can post another, as when a result redraws the
// section and the new widgets ask for a layout.
void settle()
{
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// A hub stand-in with the section over a fake store of one patient's status.
struct Hub {
    QWidget window;
    // Has no parent at first; adding it to the window's layout in the constructor hands its
    // ownership to the window.
    QWidget* hub = new QWidget;
    // Guards stored and the record of writes, since the two store functions can run on pool
    // threads.
    std::mutex mutex;
    RetentionStatus stored;
    bool hasPatient = true;
    bool readThrows = false;
    bool writeRefuses = false;
    bool writeThrows = false;
    bool bindingLost = false;
    bool usable = true;
    QSemaphore* gate = nullptr;  // holds the write until released
    std::atomic<int> writes{0};
    QList<std::pair<bool, RetentionProfile>> written;
    QStringList errors;
    int readFailures = 0;
    PatientRetentionSection* retention = nullptr;
    ClinicalSection* section = nullptr;

    Hub()
    {
        stored.lastContact = QDate(2025, 3, 4);
        stored.retainUntil = QDate(2028, 3, 4);
        stored.profile = RetentionProfile::paediatric;
        PatientRetentionSection::Hub hooks;
        hooks.canUsePatient = [this] { return usable; };
        // A lost binding is reported by calling done with nullopt, so the callback is answered on
        // both paths.
        hooks.captureWriteBinding = [this](std::function<void(std::optional<LocalWriteBinding>)> done) {
            if (bindingLost)
                return done(std::nullopt);
            done(LocalWriteBinding{});
        };
        hooks.readFailed = [this] { ++readFailures; };
        hooks.showError = [this](const QString& m) { errors << m; };
        PatientRetentionSection::Options o;
        o.statusFor = [this](const QString& number) -> std::optional<RetentionStatus> {
            std::lock_guard lock(mutex);
            if (readThrows)
                throw std::runtime_error("unreadable");
            // nullopt means there is no such patient, which is a different answer from the throw
            // above: it must not count as a failed read.
            if (!hasPatient || number != QLatin1String("P123"))
                return std::nullopt;
            return stored;
        };
        o.setRetention = [this](const QString&, const LocalWriteBinding&, bool held, RetentionProfile profile) {
            // Counted before the gate, so a test can wait for writes to reach 1 and know that a
            // write has started and is being held.
            ++writes;
            // Waits without the mutex, so a held write does not block a read of the status.
            if (gate)
                gate->acquire();
            std::lock_guard lock(mutex);
            if (writeThrows)
                throw std::runtime_error("disk full");
            if (writeRefuses)
                return false;
            // Reached only when the write neither threw nor refused, so written lists successes
            // while writes counts attempts.
            written.append({held, profile});
            stored.held = held;
            // A held record has no keep-until date; releasing it brings back the same 4 March 2028
            // the fixture began with.
            stored.retainUntil = held ? std::nullopt : std::optional<QDate>(QDate(2028, 3, 4));
            return true;
        };
        retention = PatientRetentionSection::of(hub, QStringLiteral("P123"), hooks, o);
        auto* l = new QVBoxLayout(hub);
        section = retention->section();
        l->addWidget(section);
        auto* outer = new QVBoxLayout(&window);
        outer->addWidget(hub);
        window.resize(900, 600);
        window.show();
        settle();
    }
    // The store lambdas capture this fixture, so pool work must end while its members are alive.
    // The settle after it delivers results already posted while the widgets still exist.
    ~Hub()
    {
        QThreadPool::globalInstance()->waitForDone();
        settle();
    }
    void loadAndWait()
    {
        // Waits for the counter to move and not for the section to appear, because it is also used
        // for reads that throw or find no patient.
        const int before = retention->reads();
        retention->load();
        waitUntil([&] { return retention->reads() > before; });
        settle();
    }
    ClinicalButton* button() { return hub->findChild<ClinicalButton*>(QStringLiteral("retention-toggle")); }
    // Settles first so that a pending redraw is seen; gives an empty string when no status text
    // exists.
    QString line()
    {
        settle();
        auto* l = hub->findChild<ClinicalTextLabel*>(QStringLiteral("retention-text"));
        return l ? l->text() : QString();
    }
    // Needs a status already loaded, as the button is found by name and used directly.
    void press()
    {
        QTest::mouseClick(button(), Qt::LeftButton, {}, button()->rect().center());
        settle();
    }
};

TEST(PatientRetentionSectionTest, HoldAndReleaseWriteTheOppositeFlagWithTheSameProfileAndRedrawFromTheStore)
{
    Hub h;
    EXPECT_FALSE(h.section->isVisible());  // nothing read yet
    h.loadAndWait();
    ASSERT_TRUE(h.section->isVisible());
    EXPECT_EQ(h.line(), QStringLiteral("Last contact 04/03/2025 \u00b7 keep until 04/03/2028"));
    EXPECT_EQ(h.button()->label(), QStringLiteral("Hold this record"));

    int reads = h.retention->reads();
    h.press();
    // A larger read count shows that the status was fetched again after the write, so the text
    // below comes from the store and not from the click.
    waitUntil([&] { return h.retention->reads() > reads && !h.retention->isRunning(); });
    EXPECT_EQ(h.line(), QStringLiteral("On hold. This record is never listed for review and cannot be erased while the hold stands."));
    EXPECT_EQ(h.button()->label(), QStringLiteral("Release the hold"));

    reads = h.retention->reads();
    h.press();
    waitUntil([&] { return h.retention->reads() > reads && !h.retention->isRunning(); });
    EXPECT_EQ(h.line(), QStringLiteral("Last contact 04/03/2025 \u00b7 keep until 04/03/2028"));
    ASSERT_EQ(h.written.size(), 2);
    // The profile goes back exactly as it was read; only the held flag changes, true and then
    // false.
    EXPECT_EQ(h.written[0], std::make_pair(true, RetentionProfile::paediatric));
    EXPECT_EQ(h.written[1], std::make_pair(false, RetentionProfile::paediatric));
    EXPECT_TRUE(h.errors.isEmpty());
}

TEST(PatientRetentionSectionTest, TheSectionShowsOnlyWithAStatusAndAFailedReadKeepsTheOneShown)
{
    struct Case {
        const char* name;
        bool hasPatient;
        bool readThrows;
        bool visible;
        int failures;
    };
    // Both cases leave the section hidden, but only the unreadable store reports a failure to the
    // hub.
    for (const Case& c : {Case{"no live patient", false, false, false, 0}, Case{"unreadable", true, true, false, 1}}) {
        SCOPED_TRACE(c.name);
        Hub h;
        h.hasPatient = c.hasPatient;
        h.readThrows = c.readThrows;
        h.loadAndWait();
        EXPECT_EQ(h.section->isVisible(), c.visible);
        EXPECT_EQ(h.readFailures, c.failures);
    }
    // A status read once stays when a later read fails; a status without dates says so.
    Hub h;
    // The dates are removed before the first load, so the text that survives the failed second
    // read is the one without dates.
    h.stored.lastContact.reset();
    h.stored.retainUntil.reset();
    h.loadAndWait();
    h.readThrows = true;
    h.loadAndWait();
    EXPECT_TRUE(h.section->isVisible());
    EXPECT_EQ(h.readFailures, 1);
    EXPECT_EQ(h.line(), QStringLiteral("No visit, bill or document recorded yet. The keep-until date is set from the first one."));
    // The hub's binding lost: the status goes with it.
    h.retention->clear();
    settle();
    EXPECT_FALSE(h.section->isVisible());
}

TEST(PatientRetentionSectionTest, AHoldThatWroteNothingSaysSoAndTheButtonIsBusyWhileItRuns)
{
    Hub h;
    h.loadAndWait();
    // Starts with no permits, so the write blocks in acquire until release is called below.
    QSemaphore gate;
    h.gate = &gate;
    h.press();
    waitUntil([&] { return h.writes.load() == 1; });
    EXPECT_TRUE(h.button()->isBusy());
    h.press();  // a second press while the first is written does nothing
    // Calls the section directly, past the busy button, to show that the section itself turns away
    // a second change while one runs.
    h.retention->toggleHold();
    gate.release();
    waitUntil([&] { return !h.retention->isRunning(); });
    // The semaphore is a local, so no write may still be using it when the pointer is cleared.
    QThreadPool::globalInstance()->waitForDone();
    settle();
    EXPECT_EQ(h.writes.load(), 1);
    EXPECT_EQ(h.written.size(), 1);
    h.gate = nullptr;

    struct Case {
        const char* name;
        bool refuses;
        bool throws;
    };
    // A store that returns false and one that throws must look the same to the user: one message,
    // the status read again and the old label back.
    for (const Case& c : {Case{"refused", true, false}, Case{"thrown", false, true}}) {
        SCOPED_TRACE(c.name);
        Hub f;
        f.loadAndWait();
        f.writeRefuses = c.refuses;
        f.writeThrows = c.throws;
        const int reads = f.retention->reads();
        f.press();
        waitUntil([&] { return f.retention->reads() > reads && !f.retention->isRunning(); });
        EXPECT_EQ(f.errors, QStringList{PatientRetentionSection::kHoldNotChanged});
        EXPECT_EQ(f.button()->label(), QStringLiteral("Hold this record"));
        EXPECT_FALSE(f.button()->isBusy());
    }
}

TEST(PatientRetentionSectionTest, AHubThatLostItsBindingWritesNothing)
{
    Hub h;
    h.loadAndWait();
    h.bindingLost = true;
    h.press();
    settle();
    EXPECT_FALSE(h.retention->isRunning());
    // The binding is given back so that only the unusable patient can stop the second attempt.
    h.bindingLost = false;
    h.usable = false;
    h.retention->toggleHold();
    QThreadPool::globalInstance()->waitForDone();
    settle();
    // Neither attempt reaches the store, and neither shows an error.
    EXPECT_EQ(h.writes.load(), 0);
    EXPECT_TRUE(h.errors.isEmpty());
}

}  // namespace

TEST(PatientRetentionSectionTest, ASectionBuiltForARedrawOpensNoWindowOfItsOwn)
{
    // The hub rebuilds its page with the status already known; the new section is made before
    // the page holds it. Shown then, it would open as a window and take the keyboard from the
    // screen in use.
    Hub h;
    h.loadAndWait();
    auto* field = new QLineEdit(h.hub);
    h.hub->layout()->addWidget(field);
    settle();
    // Focus sits in another field, which a section opening as its own window would disturb.
    field->setFocus();
    settle();
    // topLevelWidgets also lists hidden widgets without a parent, so the new section adds one to
    // the count even though it must not be visible.
    const int windows = QApplication::topLevelWidgets().size();
    ClinicalSection* redrawn = h.retention->section();
    EXPECT_FALSE(redrawn->isWindow() && redrawn->isVisible());
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows + 1);  // parentless, but not shown
    // The layout gives the section its parent, and from then on it may show inside the page.
    h.hub->layout()->addWidget(redrawn);
    settle();
    EXPECT_TRUE(redrawn->isVisible());
    EXPECT_EQ(h.line(), QStringLiteral("Last contact 04/03/2025 \u00b7 keep until 04/03/2028"));
    EXPECT_EQ(QApplication::activeWindow(), &h.window);
}
