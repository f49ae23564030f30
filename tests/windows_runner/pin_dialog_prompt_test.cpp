// The program's PIN prompt: shown on the UI thread for a worker that waits, answered
// by the person, cancelled, or closed at its deadline.
#include "pin_dialog.h"
#include "pin_dialog_presence_prompt.h"

#include "services/security/high_risk_action_kind.h"
#include "support/wait_until.h"
#include "theme/app_theme.h"
#include "theme/clinical_contrast.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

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
    // Matches both the type and the object name, so a renamed field shows up in the tests as a
    // null editor.
    auto* field = dialog->findChild<ClinicalTextField*>(QString::fromLatin1(name));
    return field ? field->lineEditor() : nullptr;
}

// Finds the prompt's dialog from outside, since the worker's call hands out no pointer to it.
// Dialogs that are already hidden are passed over, and null means that none is open.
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

// Asks on a thread of its own, because ask() blocks until there is an answer while the test's
// thread has to show the dialog and operate it. The caller must keep the future: one from
// std::async waits for its task when it is destroyed.
std::future<PresencePrompt::Answer> askFromWorker(PresencePrompt::Purpose purpose, int limitMs)
{
    // The async policy forces a real thread. A deferred task would run inside get(), on the very
    // thread that has to serve the dialog.
    return std::async(std::launch::async, [purpose, limitMs] {
        PinDialogPresencePrompt prompt;
        // The deadline is a point on the steady clock, so a change of the system time does not
        // move it.
        return prompt.ask(purpose, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs));
    });
}

TEST(PinDialogPrompt, ChosenPinMustBeEnteredTwiceAlike)
{
    auto answer = askFromWorker(PresencePrompt::Purpose::choosePin, kUnhurried);
    PinDialog* dialog = nullptr;
    // The dialog appears only once this thread handles events. The assignment inside the condition
    // keeps the pointer that ended the wait.
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog()) != nullptr; }));
    auto* pin = editorOf(dialog, "pin");
    auto* repeat = editorOf(dialog, "repeat");
    ClinicalButton* ok = dialog->acceptButton();
    ASSERT_TRUE(pin && repeat && ok);
    EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
    // Both fields are alike but hold three characters, so only the length can keep the button
    // disabled.
    pin->setText(QStringLiteral("246"));
    repeat->setText(QStringLiteral("246"));
    EXPECT_FALSE(ok->isEnabled());  // too short
    // Now both are long enough and differ in the last digit, so only the comparison can keep it
    // disabled.
    pin->setText(QStringLiteral("2468"));
    repeat->setText(QStringLiteral("2469"));
    EXPECT_FALSE(ok->isEnabled());  // the two differ
    repeat->setText(QStringLiteral("2468"));
    EXPECT_TRUE(ok->isEnabled());
    ok->click();
    // Polls with a zero timeout instead of calling get() directly, which would block the thread
    // that the worker may still need.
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
    // Confirming asks for an existing PIN, so there is no second field to compare it with.
    EXPECT_EQ(editorOf(dialog, "repeat"), nullptr);
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(cancelled.get().kind, PresencePrompt::Answer::Kind::cancelled);

    // Nobody touches this dialog, so only the 300 ms limit can end the call, and the answer must
    // differ from a cancelled one.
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
        // Lets the pending layout and paint events run, so that the picture shows the finished
        // dialog.
        QApplication::processEvents();
        // A fixed opaque format makes the sampled pixels comparable with the palette's colours.
        const QImage image = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
        image.save(dir + (dark ? QStringLiteral("/pin_dialog_dark.png") : QStringLiteral("/pin_dialog_light.png")));
        // A point close to the top left corner lies outside the surface, so it shows the canvas.
        EXPECT_EQ(image.pixelColor(4, 4), colors.canvas);
        ClinicalDialog* surface = dialog.surface();
        ASSERT_NE(surface, nullptr);
        // Takes a point in the middle, 4 pixels above the surface's lower edge, and converts it to
        // the dialog's coordinates, because the picture was taken of the whole dialog.
        const QPoint inside = surface->mapTo(&dialog, QPoint(surface->width() / 2, surface->height() - 4));
        // Equal colours have a ratio of 1.0, so a limit of 1.1 accepts only a barely visible
        // difference.
        EXPECT_LT(ClinicalContrast::ratio(image.pixelColor(inside), colors.surface), 1.1);
        for (const char* name : {"pin", "repeat"}) {
            auto* field = editorOf(&dialog, name);
            ASSERT_NE(field, nullptr) << name;
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
            EXPECT_EQ(field->maxLength(), PinDialog::kMaximumPinLength);
        }
        // The variants keep the two buttons apart: accepting is the main action and cancelling the
        // quieter one.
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
    // The field has the focus without a click, so the person can type at once.
    EXPECT_TRUE(pin->hasFocus());
    QTest::keyClicks(pin, QStringLiteral("123"));
    // The refused Enter must also leave the text alone: the 4 typed next completes 1234 from the
    // 123 already there.
    QTest::keyClick(pin, Qt::Key_Return);
    EXPECT_TRUE(confirm.isVisible()) << "three characters are too few";
    QTest::keyClicks(pin, QStringLiteral("4"));
    QTest::keyClick(pin, Qt::Key_Return);
    EXPECT_EQ(confirm.result(), QDialog::Accepted);
    EXPECT_FALSE(confirm.isVisible());
    // The PIN can still be taken after the dialog has closed, which is when a caller knows that it
    // was accepted.
    EXPECT_EQ(confirm.takePin().view(), QByteArrayView("1234"));

    PinDialog cancelled(PresencePrompt::Purpose::confirmPin, false, nullptr, true);
    cancelled.show();
    QApplication::processEvents();
    auto* field = editorOf(&cancelled, "pin");
    // The PIN typed here would be acceptable, so the rejection comes from Escape and not from the
    // length check.
    QTest::keyClicks(field, QStringLiteral("2468"));
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled.isVisible());

    PinDialog viaButton(PresencePrompt::Purpose::confirmPin, false, nullptr, false);
    viaButton.show();
    QApplication::processEvents();
    // The cancel button must give the same result as Escape.
    viaButton.cancelButton()->click();
    EXPECT_EQ(viaButton.result(), QDialog::Rejected);
}

}  // namespace

namespace {

// Joins the texts of the labels that a person would see. Asking for visibility relative to the
// dialog leaves out hidden labels, such as an unused note, without depending on the dialog being
// on screen.
QString shownText(QWidget* dialog)
{
    QStringList texts;
    for (auto* label : dialog->findChildren<ClinicalTextLabel*>())
        if (label->isVisibleTo(dialog))
            texts << label->text();
    return texts.join(u'\n');
}

// Each confirmation says what it confirms in the action's own sentence, which PIN it asks for
// and how many wrong PINs the chip still takes; a screenshot of each is left for review.
TEST(PinDialogPrompt, EachActionSaysWhatItConfirms)
{
    const QString shots = QStringLiteral("/work/wt/roles-shots");
    // True also when the folder already exists. Where it cannot be made, the pictures are skipped
    // and the text checks still run.
    const bool keepShots = QDir().mkpath(shots);
    struct Case {
        HighRiskActionKind kind;
        const char* text;
    };
    // The sentences stand here without their full stop, which the check below adds. This also
    // proves that the sentence ends there and does not run on.
    const Case cases[] = {
        {HighRiskActionKind::bulkPatientExport, "Confirm exporting patient records"},
        {HighRiskActionKind::bulkPatientImport, "Confirm importing patient records"},
        {HighRiskActionKind::exportPatientRecord, "Confirm giving this patient their record"},
        {HighRiskActionKind::changeExistingBillPayment, "Confirm changing this bill payment status"},
        {HighRiskActionKind::changeRetentionPolicy, "Confirm changing how long records are kept"},
        {HighRiskActionKind::restoreSnapshot, "Confirm replacing this clinic from a backup file"},
        {HighRiskActionKind::adoptRecoveredMedia, "Confirm saving the recovered attachment as a new current version"},
        {HighRiskActionKind::erasePatientRecord, "Confirm erasing this patient record for good"},
    };
    for (const Case& c : cases) {
        PresencePrompt::Details details;
        details.action = highRiskActionPromptText(c.kind);
        // A number above one asks for the plural wording; the next test uses 1 for the singular.
        details.triesLeft = 31;
        PinDialog dialog(PresencePrompt::Purpose::confirmPin, false, nullptr, false, details);
        dialog.show();
        QCoreApplication::processEvents();
        const QString text = shownText(&dialog);
        EXPECT_TRUE(text.contains(QString::fromLatin1(c.text) + u'.')) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("the PIN set for this computer's security chip when it was set up")));
        EXPECT_TRUE(text.contains(QStringLiteral("This is not your staff sign-in PIN.")));
        EXPECT_TRUE(text.contains(QStringLiteral("31 wrong PINs more and the chip locks for a while.")));
        // The dialog was built as not refused and without the wrong-kind-of-PIN detail, so the
        // note has nothing to say.
        EXPECT_FALSE(dialog.note()->isVisible());
        // The action's wire name becomes the file name, so each action keeps a picture of its own.
        if (keepShots)
            dialog.grab().save(shots + u'/' + highRiskActionKindWireName(c.kind) + QStringLiteral(".png"));
    }
}

TEST(PinDialogPrompt, RefusedAndNotTheChipsPinNotes)
{
    PresencePrompt::Details details;
    details.action = highRiskActionPromptText(HighRiskActionKind::bulkPatientImport);
    // The last try before the lock: the sentence must say PIN and not PINs.
    details.triesLeft = 1;
    {
        // The second argument marks the previous PIN as refused, which brings up the note; the
        // remaining count is shown beside it.
        PinDialog refused(PresencePrompt::Purpose::confirmPin, true, nullptr, false, details);
        refused.show();
        EXPECT_TRUE(refused.note()->isVisible());
        EXPECT_TRUE(refused.note()->text().startsWith(QStringLiteral("That PIN was not accepted.")));
        EXPECT_TRUE(shownText(&refused).contains(QStringLiteral("1 wrong PIN more and the chip locks for a while.")));
    }
    details.notChipPin = true;
    // Clears the count for the second dialog: a PIN that was never tried uses up no try, so no
    // sentence about wrong PINs may appear.
    details.triesLeft.reset();
    PinDialog notChip(PresencePrompt::Purpose::confirmPin, false, nullptr, false, details);
    notChip.show();
    EXPECT_TRUE(notChip.note()->isVisible());
    // Compared in full and not by its beginning, because it has to say both that the PIN was not
    // tried and that it does not count.
    EXPECT_EQ(notChip.note()->text(), QStringLiteral("That is not this computer's security chip PIN, so it was not tried and "
                                                     "does not count. A staff sign-in PIN does not work here."));
    // Searches all visible labels, so the count sentence cannot slip in outside the note either.
    EXPECT_FALSE(shownText(&notChip).contains(QStringLiteral("wrong PIN")));
    const QString shots = QStringLiteral("/work/wt/roles-shots");
    if (QDir().mkpath(shots))
        notChip.grab().save(shots + QStringLiteral("/not-the-chip-pin.png"));
}

}  // namespace
