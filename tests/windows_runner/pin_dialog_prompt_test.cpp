// The program's PIN prompt: shown on the UI thread for a worker that waits, answered
// by the person, cancelled, or closed at its deadline.
#include "pin_dialog.h"
#include "pin_dialog_presence_prompt.h"

#include "support/wait_until.h"
#include "theme/app_theme.h"
#include "theme/clinical_contrast.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace tessaro::security;

// The masked editor of the dialog's field `name` ("pin" or "repeat"), null when absent.
QLineEdit* editorOf(QWidget* dialog, const char* name)
{
    auto* field = dialog->findChild<ClinicalTextField*>(QString::fromLatin1(name));
    return field ? field->lineEditor() : nullptr;
}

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
    auto* pin = editorOf(dialog, "pin");
    auto* repeat = editorOf(dialog, "repeat");
    ClinicalButton* ok = dialog->acceptButton();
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
    EXPECT_EQ(editorOf(dialog, "repeat"), nullptr);
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(cancelled.get().kind, PresencePrompt::Answer::Kind::cancelled);

    auto unanswered = askFromWorker(PresencePrompt::Purpose::confirmPin, 300);
    ASSERT_TRUE(waitUntil([&] { return unanswered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(unanswered.get().kind, PresencePrompt::Answer::Kind::timedOut);
    // The dialog that nobody answered is closed.
    EXPECT_TRUE(waitUntil([] { return openDialog() == nullptr; }));
}

// Built from the design system in either palette: the dialog surface in the palette's
// surface colour on its canvas, masked fields, and buttons whose text stands 4.5:1.
TEST(PinDialogPrompt, IsDrawnByTheDesignSystemInBothPalettes)
{
    const QString dir = QStringLiteral(HALVYRA_BINARY_DIR "/gallery");
    QDir().mkpath(dir);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ClinicalColors& colors = dark ? ClinicalColors::dark() : ClinicalColors::light();
        PinDialog dialog(PresencePrompt::Purpose::choosePin, true, nullptr, dark);
        dialog.show();
        QApplication::processEvents();
        const QImage image = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
        image.save(dir + (dark ? QStringLiteral("/pin_dialog_dark.png") : QStringLiteral("/pin_dialog_light.png")));
        EXPECT_EQ(image.pixelColor(4, 4), colors.canvas);
        ClinicalDialog* surface = dialog.surface();
        ASSERT_NE(surface, nullptr);
        const QPoint inside = surface->mapTo(&dialog, QPoint(surface->width() / 2, surface->height() - 4));
        EXPECT_LT(ClinicalContrast::ratio(image.pixelColor(inside), colors.surface), 1.1);
        for (const char* name : {"pin", "repeat"}) {
            auto* field = editorOf(&dialog, name);
            ASSERT_NE(field, nullptr) << name;
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
            EXPECT_EQ(field->maxLength(), PinDialog::kMaximumPinLength);
        }
        EXPECT_EQ(dialog.acceptButton()->variant(), ClinicalButtonVariant::primary);
        EXPECT_EQ(dialog.cancelButton()->variant(), ClinicalButtonVariant::secondary);
    }
}

// Enter accepts an acceptable PIN (and only then); Escape cancels.
TEST(PinDialogPrompt, EnterAcceptsAndEscapeCancels)
{
    PinDialog confirm(PresencePrompt::Purpose::confirmPin, false, nullptr, false);
    confirm.show();
    QApplication::processEvents();
    auto* pin = editorOf(&confirm, "pin");
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(pin->hasFocus());
    QTest::keyClicks(pin, QStringLiteral("123"));
    QTest::keyClick(pin, Qt::Key_Return);
    EXPECT_TRUE(confirm.isVisible()) << "three characters are too few";
    QTest::keyClicks(pin, QStringLiteral("4"));
    QTest::keyClick(pin, Qt::Key_Return);
    EXPECT_EQ(confirm.result(), QDialog::Accepted);
    EXPECT_FALSE(confirm.isVisible());
    EXPECT_EQ(confirm.takePin().view(), QByteArrayView("1234"));

    PinDialog cancelled(PresencePrompt::Purpose::confirmPin, false, nullptr, true);
    cancelled.show();
    QApplication::processEvents();
    auto* field = editorOf(&cancelled, "pin");
    QTest::keyClicks(field, QStringLiteral("2468"));
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled.isVisible());

    PinDialog viaButton(PresencePrompt::Purpose::confirmPin, false, nullptr, false);
    viaButton.show();
    QApplication::processEvents();
    viaButton.cancelButton()->click();
    EXPECT_EQ(viaButton.result(), QDialog::Rejected);
}

}  // namespace
