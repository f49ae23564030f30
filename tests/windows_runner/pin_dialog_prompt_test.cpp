// The program's PIN prompt: shown on the UI thread for a worker that waits, answered
// by the person, cancelled, or closed at its deadline.
#include "pin_dialog.h"
#include "pin_dialog_presence_prompt.h"

#include "support/wait_until.h"
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace tessaro::security;

PinDialog* openDialog()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<PinDialog*>(w); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// A limit no loaded machine reaches before the test answers (the limit itself is checked with 300 ms).
constexpr int kUnhurried = 24 * 3600 * 1000;

std::future<PresencePrompt::Answer> askFromWorker(PresencePrompt::Purpose purpose, int limitMs)
{
    return std::async(std::launch::async, [purpose, limitMs] {
        PinDialogPresencePrompt prompt;
        return prompt.ask(purpose, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs));
    });
}

TEST(PinDialogPrompt, ChosenPinMustBeEnteredTwiceAlike)
{
    auto answer = askFromWorker(PresencePrompt::Purpose::choosePin, kUnhurried);
    PinDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog()) != nullptr; }));
    auto* pin = dialog->findChild<QLineEdit*>(QStringLiteral("pin"));
    auto* repeat = dialog->findChild<QLineEdit*>(QStringLiteral("repeat"));
    QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    ASSERT_TRUE(pin && repeat && ok);
    EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
    pin->setText(QStringLiteral("246"));
    repeat->setText(QStringLiteral("246"));
    EXPECT_FALSE(ok->isEnabled());  // too short
    pin->setText(QStringLiteral("2468"));
    repeat->setText(QStringLiteral("2469"));
    EXPECT_FALSE(ok->isEnabled());  // the two differ
    repeat->setText(QStringLiteral("2468"));
    EXPECT_TRUE(ok->isEnabled());
    ok->click();
    ASSERT_TRUE(waitUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const PresencePrompt::Answer result = answer.get();
    EXPECT_EQ(result.kind, PresencePrompt::Answer::Kind::pin);
    EXPECT_EQ(result.pin.view(), QByteArrayView("2468"));
}

TEST(PinDialogPrompt, CancelAndDeadline)
{
    auto cancelled = askFromWorker(PresencePrompt::Purpose::confirmPin, kUnhurried);
    PinDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog()) != nullptr; }));
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("repeat")), nullptr);
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(cancelled.get().kind, PresencePrompt::Answer::Kind::cancelled);

    auto unanswered = askFromWorker(PresencePrompt::Purpose::confirmPin, 300);
    ASSERT_TRUE(waitUntil([&] { return unanswered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(unanswered.get().kind, PresencePrompt::Answer::Kind::timedOut);
    // The dialog that nobody answered is closed.
    EXPECT_TRUE(waitUntil([] { return openDialog() == nullptr; }));
}

}  // namespace
