/*
 * Drives the recovery request dialog from typed code to shown answer, against a prepare operation
 * the tests can block or make fail. The button under test calls that operation with the submitted
 * code, and the tests look at the dialog while the call is blocked or after it has ended. Event
 * handling is pumped by hand, so a check that depends on a finished call comes after a wait for
 * the submit button to stop being busy. Widgets are looked up by object name at each use, because
 * an answer changes what the dialog contains.
 */
#include "screens/emergency_recovery_request.h"
#include "services/registry/registry_emergency_recovery_unavailable.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {
// Exactly 43 characters, which the bad codes below rely on: left(42) is one short, and one more
// character makes 44.
const QString kCode = QStringLiteral("ZW1lcmdlbmN5LWNvZGUtb2YtY2xpbmljLTQwMS0xMjM");
const QString kRequest = QStringLiteral("0f4b1f8e-3c2d-4a5b-8c6d-7e8f9a0b1c2d");

// Handling one event can post another, so a single pass could stop halfway through a chain; four
// passes let short chains finish.
void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// The prepare operation the registry answers, held until the test releases it, so that the
// busy dialog can be looked at without a race.
struct Registry {
    // Guards open and codes, which the test and a running prepare call both use.
    std::mutex mutex;
    std::condition_variable released;
    bool open = true;
    // The tests change this only while no call is running: before the page exists, or after
    // waitIdle().
    bool refuse = false;
    QStringList codes;

    // The returned function captures this, so the Registry has to outlive each call made through
    // it.
    EmergencyRecoveryRequestButton::Prepare prepare()
    {
        return [this](const QString& code) {
            std::unique_lock lock(mutex);
            // Recorded before the wait, so calls() already counts a request that is still held.
            codes << code;
            // Blocks the calling thread until release(). The wait gives up the mutex meanwhile,
            // which is what lets release() take it; with open already true it returns at once.
            released.wait(lock, [this] { return open; });
            if (refuse)
                throw RegistryEmergencyRecoveryUnavailable();
            return RegistryEmergencyRecoveryPreparation{kRequest, Instant::fromUtc(2026, 5, 2, 6, 0, 0)};
        };
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        // Notified after the lock's scope ends, so a woken call does not run straight into a mutex
        // still held here.
        released.notify_all();
    }
    int calls()
    {
        std::lock_guard lock(mutex);
        return int(codes.size());
    }
};

// The window is a plain member and owns the navigator through its layout, so the widgets go when
// the Page does.
struct Page {
    QWidget window;
    ClinicalNavigator* nav = new ClinicalNavigator;
    EmergencyRecoveryRequestButton* button;

    explicit Page(EmergencyRecoveryRequestButton::Prepare prepare)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(nav);
        auto* page = new QWidget;
        auto* pageLayout = new QVBoxLayout(page);
        button = new EmergencyRecoveryRequestButton(std::move(prepare));
        pageLayout->addWidget(button);
        nav->push(page);
        window.resize(800, 600);
        window.show();
        // Keyboard focus belongs to the active window; the hasFocus() check depends on this.
        QApplication::setActiveWindow(&window);
        settle();
    }
    ClinicalDialog* dialog() const { return button->dialog(); }
    // This lookup and those below go through dialog() without a null check, so they need an open
    // dialog. A null result means the dialog has no such child.
    ClinicalTextField* field() const { return dialog()->findChild<ClinicalTextField*>(QStringLiteral("emergency-recovery-code")); }
    ClinicalButton* named(const char* key) const { return dialog()->findChild<ClinicalButton*>(QLatin1String(key)); }
    QString shown(const char* key) const
    {
        auto* label = dialog()->findChild<ClinicalTextLabel*>(QLatin1String(key));
        // An empty result covers three cases: no such label, a hidden label, or a label without
        // text. isVisibleTo() asks about visibility relative to the dialog, not whether the window
        // is on the screen.
        return label && label->isVisibleTo(dialog()) ? label->text() : QString();
    }
    QStringList texts() const
    {
        QStringList all;
        for (auto* label : dialog()->findChildren<ClinicalTextLabel*>())
            if (label->isVisibleTo(dialog()))
                all << label->text();
        return all;
    }
    // Works after a success as well as a failure, because the submit button stays a child of the
    // dialog when it is hidden.
    void waitIdle()
    {
        waitUntil([&] {
            settle();
            return !named("emergency-recovery-submit")->isBusy();
        });
    }
};
}  // namespace

// A code that is not 43 base64url characters is refused on the device; spaces around a
// good one are dropped, and the code leaves the field as soon as it is sent.
TEST(EmergencyRecoveryDialog, OnlyAWellFormedCodeIsSentAndItDoesNotStayOnScreen)
{
    // Declared before the page, so it is destroyed after it and the captured pointer stays valid
    // for the page's whole life.
    Registry registry;
    Page page(registry.prepare());
    ASSERT_NE(page.button->openDialog(), nullptr);
    EXPECT_TRUE(page.button->isOpen());
    EXPECT_FALSE(page.button->button()->isActionEnabled()) << "one dialog at a time";
    EXPECT_EQ(page.button->openDialog(), nullptr);
    EXPECT_TRUE(page.texts().contains(EmergencyRecoveryRequestButton::formMessage()));
    settle();
    EXPECT_TRUE(page.field()->editor()->hasFocus()) << "the code is typed at once";

    // One code too short, one too long, and three of the right length ending in a character that
    // base64url does not have.
    for (const QString& bad : {kCode.left(42), kCode + QStringLiteral("A"), kCode.left(42) + QStringLiteral("+"),
                               kCode.left(42) + QStringLiteral("/"), kCode.left(42) + QStringLiteral("=")}) {
        page.field()->setText(bad);
        page.named("emergency-recovery-submit")->activate();
        EXPECT_EQ(page.shown("emergency-recovery-message"), EmergencyRecoveryRequestButton::invalidCode()) << bad.toStdString();
    }
    EXPECT_EQ(registry.calls(), 0);
    // Typing clears the message.
    page.field()->editor()->setFocus();
    // The last bad code left its message showing, so an empty message afterwards is the effect of
    // this key.
    QTest::keyClick(page.field()->editor(), Qt::Key_A);
    EXPECT_TRUE(page.shown("emergency-recovery-message").isEmpty());
    // The field takes at most 128 characters.
    page.field()->setText(QString());
    // Typed rather than set, so the limit is tested on keyboard input: of 140 characters the last
    // 12 are dropped.
    QTest::keyClicks(page.field()->editor(), QString(140, QLatin1Char('x')));
    EXPECT_EQ(page.field()->text().size(), EmergencyRecoveryRequestButton::MaxFieldLength);

    // Held before the submit; otherwise the answer could arrive before the busy state is checked.
    registry.hold();
    page.field()->setText(QStringLiteral("  ") + kCode + QStringLiteral(" "));
    page.named("emergency-recovery-submit")->activate();
    EXPECT_TRUE(page.field()->text().isEmpty()) << "the code is not kept on screen";
    EXPECT_TRUE(page.named("emergency-recovery-submit")->isBusy());
    EXPECT_EQ(page.named("emergency-recovery-submit")->shownText(), QStringLiteral("Preparing request…"));
    // Busy: the dialog cannot be left.
    EXPECT_FALSE(page.named("emergency-recovery-cancel")->isActionEnabled());
    EXPECT_FALSE(page.dialog()->isDismissible());
    EXPECT_FALSE(page.dialog()->allowsPop());
    EXPECT_FALSE(page.nav->maybePop());
    EXPECT_NE(page.dialog(), nullptr);
    registry.release();
    page.waitIdle();
    // One entry, without the spaces: neither the bad codes nor the typed filler were sent.
    EXPECT_EQ(registry.codes, QStringList{kCode});
}

// The registry's answer replaces the form with what the recovery operator needs; a failure
// leaves the form ready for another attempt, with the code to be typed again.
TEST(EmergencyRecoveryDialog, TheResultReplacesTheFormAndAFailureLeavesItReady)
{
    Registry registry;
    registry.refuse = true;
    Page page(registry.prepare());
    page.button->openDialog();
    page.field()->setText(kCode);
    // Submitting from the keyboard sends it too.
    QTest::keyClick(page.field()->editor(), Qt::Key_Return);
    page.waitIdle();
    EXPECT_EQ(page.shown("emergency-recovery-message"), EmergencyRecoveryRequestButton::failed());
    EXPECT_TRUE(page.field()->text().isEmpty());
    EXPECT_TRUE(page.named("emergency-recovery-cancel")->isActionEnabled());
    EXPECT_TRUE(page.dialog()->isDismissible());
    EXPECT_TRUE(page.shown("emergency-recovery-result").isEmpty());

    registry.refuse = false;
    page.field()->setText(kCode);
    page.named("emergency-recovery-submit")->activate();
    page.waitIdle();
    settle();
    // The expiry is the instant prepare() returned, written with milliseconds and a Z.
    EXPECT_EQ(page.shown("emergency-recovery-result"),
              QStringLiteral("Recovery request prepared.\nRequest ID: ") + kRequest
                  + QStringLiteral("\nExpires (UTC): 2026-05-02T06:00:00.000Z\nAccess has not been restored."));
    EXPECT_TRUE(page.texts().contains(EmergencyRecoveryRequestButton::resultMessage()));
    EXPECT_FALSE(page.texts().contains(EmergencyRecoveryRequestButton::formMessage()));
    EXPECT_EQ(page.field(), nullptr) << "the form is gone";
    EXPECT_TRUE(page.shown("emergency-recovery-message").isEmpty());
    // Hidden, not removed, unlike the field; the cancel button stays and is relabelled.
    EXPECT_FALSE(page.named("emergency-recovery-submit")->isVisibleTo(page.dialog()));
    EXPECT_EQ(page.named("emergency-recovery-cancel")->label(), QStringLiteral("Close"));

    // Close, and the button opens a fresh dialog.
    page.named("emergency-recovery-cancel")->activate();
    waitUntil([&] {
        settle();
        return !page.button->isOpen();
    });
    EXPECT_TRUE(page.button->button()->isActionEnabled());
    ASSERT_NE(page.button->openDialog(), nullptr);
    settle();
    EXPECT_NE(page.field(), nullptr);
    EXPECT_TRUE(page.shown("emergency-recovery-result").isEmpty());
    // One refused call and one answered; opening the new dialog sends nothing.
    EXPECT_EQ(registry.calls(), 2);
}
