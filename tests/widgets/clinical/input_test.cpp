/*
 * Types, clicks, tabs of focus and wheel turns are sent to the clinical input widgets, and the
 * tests check what is reported to the caller and what is drawn. Callbacks write into local
 * variables that the checks read afterwards, so most tests go from building a widget, through
 * connecting callbacks and showing it, to sending input. Where keyboard focus matters the window
 * is activated or the widget focused before keys are sent. Tests of looks grab the chip as an
 * image and measure contrast, so they hold in both the light and the dark theme without fixed
 * colours.
 */
#include "widget_test_support.h"

#include "support/manual_animation_driver.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_contrast.h"
#include "theme/motion_controller.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_plain_text_edit.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_toggle_tile.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QVBoxLayout>

// Adds nothing to WidgetTest; the separate name groups these tests into a suite of their own.
class InputTest : public WidgetTest {};

TEST_F(InputTest, ObscuredFieldIsOneLineAndReadOnlyFieldSaysSo)
{
    ClinicalTextField secret(QStringLiteral("Passphrase"));
    // Asking for 2 to 5 lines gives the field a multi-line editor, which the next call has to take
    // away again.
    secret.setLines(2, 5);
    EXPECT_NE(secret.multilineEditor(), nullptr);
    // Obscuring swaps the editor: multilineEditor() becomes null and lineEditor() takes over, and
    // the maximum of 5 lines gives way to 1. Code that keeps an editor pointer has to fetch it
    // again after this call.
    secret.setObscureText(true);
    EXPECT_EQ(secret.effectiveMaxLines(), 1);
    EXPECT_EQ(secret.multilineEditor(), nullptr);
    ASSERT_NE(secret.lineEditor(), nullptr);
    EXPECT_EQ(secret.lineEditor()->echoMode(), QLineEdit::Password);
    // Password echo only hides the characters on screen; this hint also tells input methods that
    // the text is sensitive.
    EXPECT_TRUE(secret.lineEditor()->inputMethodHints() & Qt::ImhSensitiveData);

    int taps = 0;
    ClinicalTextField* date = ClinicalTextField::date(QStringLiteral("Date of birth"), [&] { ++taps; }, QStringLiteral("DD/MM/YYYY"));
    show(date, 400, 120);
    // Qt gives keyboard focus only within the active window, so this has to come before
    // setFocus().
    QApplication::setActiveWindow(date);
    // Field and inner editor both say "read only", so it is announced whichever of the two an
    // assistive tool reads.
    EXPECT_EQ(date->accessibleLabel(), QStringLiteral("Date of birth, read only"));
    EXPECT_EQ(date->lineEditor()->accessibleName(), QStringLiteral("Date of birth, read only"));
    date->lineEditor()->setFocus();
    // The field can take focus, but a text cursor would suggest that typing works.
    EXPECT_FALSE(date->lineEditor()->cursorShown());
    QTest::mouseClick(date->lineEditor(), Qt::LeftButton);
    EXPECT_EQ(taps, 1);
    // Return does the same as a click, so the date can be picked from the keyboard; the count goes
    // from 1 to 2.
    QTest::keyClick(date->lineEditor(), Qt::Key_Return);
    EXPECT_EQ(taps, 2);
    // Nothing here gives the field a parent, so the test has to delete it.
    delete date;
}

TEST_F(InputTest, HelpErrorAndTheFocusGrade)
{
    // Time moves only when advance() is called, so the progress values below do not depend on how
    // fast the machine is.
    ManualAnimationDriver driver;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new ClinicalTextField(QStringLiteral("Phone"));
    auto* other = new ClinicalTextField(QStringLiteral("Name"));
    layout->addWidget(field);
    layout->addWidget(other);
    // Help made only of spaces counts as none.
    field->setHelpText(QStringLiteral("   "));
    EXPECT_FALSE(field->showsHelp());
    show(&window, 400, 300);
    QApplication::setActiveWindow(&window);
    field->editor()->setFocus();
    // A short step that leaves the wipe under way, strictly between its two ends.
    driver.advance(32);
    const double early = field->wipeProgress();
    EXPECT_GT(early, 0.0);
    EXPECT_LT(early, 1.0);
    EXPECT_TRUE(field->showsWipe());
    // An error hides the wipe but does not stop it: the progress still runs to 1.0 during the next
    // advance.
    field->setErrorText(QStringLiteral("Enter 10 digits."));
    EXPECT_FALSE(field->showsWipe());
    driver.advance(1000);
    EXPECT_DOUBLE_EQ(field->wipeProgress(), 1.0);
    // Clearing the error brings the wipe back at its full extent instead of starting it over,
    // because the progress was kept.
    field->setErrorText(std::nullopt);
    EXPECT_TRUE(field->showsWipe());
    // Focus leaves: the grade retracts from where it is, without jumping.
    other->editor()->setFocus();
    EXPECT_DOUBLE_EQ(field->wipeProgress(), 1.0);
    driver.advance(1000);
    EXPECT_DOUBLE_EQ(field->wipeProgress(), 0.0);
    // Under reduced motion it is shown and hidden at once.
    ReducedMotionSetting::setOverride(true);
    // No time is advanced after this, so the 1.0 below has to be set directly and not reached by
    // animation.
    field->editor()->setFocus();
    EXPECT_DOUBLE_EQ(field->wipeProgress(), 1.0);
    EXPECT_FALSE(field->wipeController()->isAnimating());
}

TEST_F(InputTest, FormattersAndValidators)
{
    ClinicalTextField field(QStringLiteral("Emergency code"));
    // A formatter sees the value before and after an edit and returns the one to keep. With
    // "123456" in the field, typing 7 gives seven characters, which is more than 6, so the old
    // value comes back; the 8 is refused in the same way.
    field.setInputFormatters({[](const TextEditingValue& before, const TextEditingValue& after) {
        return after.text.size() > 6 ? before : after;
    }});
    // An empty optional means that the text is valid; otherwise the returned text is the error to
    // show.
    field.setValidator([](const QString& t) -> std::optional<QString> {
        if (t.isEmpty())
            return QStringLiteral("Required");
        return std::nullopt;
    });
    QString changed;
    field.setOnChanged([&](const QString& t) { changed = t; });
    show(&field, 300, 120);
    QApplication::setActiveWindow(&field);
    field.lineEditor()->setFocus();
    QTest::keyClicks(field.lineEditor(), QStringLiteral("12345678"));
    EXPECT_EQ(field.text(), QStringLiteral("123456"));
    // The callback reports the text after formatting, so the refused digits never reach the
    // caller's copy.
    EXPECT_EQ(changed, QStringLiteral("123456"));
    EXPECT_TRUE(ClinicalTextField::validateAll(&field) || field.validate());
    field.setText(QString());
    // Validation returns false and also leaves its message on the field, which shownError() then
    // gives.
    EXPECT_FALSE(field.validate());
    EXPECT_EQ(field.shownError(), QStringLiteral("Required"));
    QString submitted;
    field.setOnSubmitted([&](const QString& t) { submitted = t; });
    field.setText(QStringLiteral("42"));
    // Return hands over the text now in the field, including text that was set from code.
    QTest::keyClick(field.lineEditor(), Qt::Key_Return);
    EXPECT_EQ(submitted, QStringLiteral("42"));
}

TEST_F(InputTest, MultilineGrowsBetweenItsLines)
{
    // The maximum comes first and the minimum second, as the two checks below show; swapping them
    // would ask for at least 6 and at most 3 lines.
    ClinicalTextField* notes = ClinicalTextField::multiline(QStringLiteral("Advice / notes"), 6, 3);
    ASSERT_NE(notes->multilineEditor(), nullptr);
    EXPECT_EQ(notes->multilineEditor()->minLines(), 3);
    EXPECT_EQ(notes->multilineEditor()->maxLines(), 6);
    show(notes, 400, 300);
    // Even when empty the editor asks for its minimum of 3 lines, so this is the height of three
    // lines and not of one.
    const int empty = notes->multilineEditor()->sizeHint().height();
    notes->setText(QStringLiteral("1\n2\n3\n4\n5"));
    // Lets the editor take in the new text before its size hint is read.
    pump();
    const int five = notes->multilineEditor()->sizeHint().height();
    notes->setText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9"));
    pump();
    const int nine = notes->multilineEditor()->sizeHint().height();
    EXPECT_LT(empty, five);
    EXPECT_LT(five, nine);
    // Nine lines are held to the maximum of 6, so the ratio is 6 / 3 = 2. With 20 pixels a line
    // the three heights would be 60, 100 and 120; the tolerance leaves room for space that does
    // not grow with the lines.
    EXPECT_NEAR(static_cast<double>(nine) / empty, 2.0, 0.1);
    // The test owns the field, which has no parent here.
    delete notes;
}

TEST_F(InputTest, ChoiceFieldReportsChoicesAndClearing)
{
    const QList<ClinicalChoice> choices = {
        {QStringLiteral("cash"), QStringLiteral("Cash"), QString(), ClinicalIcon::none},
        {QStringLiteral("upi"), QStringLiteral("UPI"), QString(), ClinicalIcon::none},
    };
    // Both presentations have to behave alike, so the same steps run on each.
    for (ClinicalChoicePresentation p : {ClinicalChoicePresentation::segmented, ClinicalChoicePresentation::chips}) {
        ClinicalChoiceField field(QStringLiteral("Payment mode"), choices, p);
        // Two levels are needed: the outer optional tells whether the callback ran at all, the
        // inner one holds the choice and is empty when the choice was cleared.
        std::optional<std::optional<QVariant>> reported;
        field.setOnChanged([&](std::optional<QVariant> v) {
            reported = v;
            // The field does not take over the choice itself, so the caller has to write it back
            // for the option to become checked.
            field.setValue(v);
        });
        show(&field, 500, 200);
        // A value that matches no option leaves them all unchecked and does not fall back to the
        // first.
        field.setValue(QVariant(QStringLiteral("nothing like it")));
        for (QAbstractButton* b : field.optionButtons())
            EXPECT_FALSE(b->isChecked());
        QTest::mouseClick(field.optionButtons()[1], Qt::LeftButton);
        EXPECT_EQ(reported, std::optional<QVariant>(QVariant(QStringLiteral("upi"))));
        EXPECT_TRUE(field.optionButtons()[1]->isChecked());
        // A click on the option that is already chosen clears it: the callback runs with an empty
        // inner value.
        QTest::mouseClick(field.optionButtons()[1], Qt::LeftButton);
        // Shows that a report was made, and has to hold before the inner optional is read through
        // the arrow.
        ASSERT_TRUE(reported.has_value());
        EXPECT_FALSE(reported->has_value());
        EXPECT_FALSE(field.optionButtons()[1]->isChecked());
        EXPECT_EQ(field.accessibleName(), QStringLiteral("Payment mode"));
    }
    // The field keeps no value of its own: a caller that ignores the report keeps the old one.
    ClinicalChoiceField fixed(QStringLiteral("Mode"), choices, ClinicalChoicePresentation::chips);
    fixed.setValue(QVariant(QStringLiteral("cash")));
    show(&fixed, 500, 200);
    // No callback is set, so nobody writes the new choice back, and the click must leave "cash"
    // checked.
    QTest::mouseClick(fixed.optionButtons()[1], Qt::LeftButton);
    EXPECT_TRUE(fixed.optionButtons()[0]->isChecked());
    EXPECT_FALSE(fixed.optionButtons()[1]->isChecked());
}

TEST_F(InputTest, DropdownShowsTheChosenLabelInAtMostTwoLines)
{
    ClinicalChoiceField field(QStringLiteral("Template"), {
        {1, QStringLiteral("Fitness certificate for school sports participation with medical examination details"), QString(), ClinicalIcon::none},
        {2, QStringLiteral("Sick leave"), QStringLiteral("Up to seven days"), ClinicalIcon::none},
    }, ClinicalChoicePresentation::dropdown);
    field.setHelpText(QStringLiteral(" "));
    EXPECT_FALSE(field.showsHelp());
    // 99 is the value of no choice, so the drop-down shows an empty label and not the first entry.
    field.setValue(QVariant(99));
    EXPECT_EQ(field.dropdown()->shownLabel(), QString());
    field.setValue(QVariant(1));
    show(&field, 220, 200);
    // At 220 wide the long label needs to wrap, and it is held to two lines.
    EXPECT_EQ(field.dropdown()->shownLineCount(), 2);
    std::optional<QVariant> reported;
    field.setOnChanged([&](std::optional<QVariant> v) { reported = v; });
    // Emits the drop-down's signal directly, as picking an entry would, so no popup has to be
    // opened.
    Q_EMIT field.dropdown()->activated(1);
    // The signal carries a position, the report a value: index 1 is the second choice, whose value
    // is 2.
    EXPECT_EQ(reported, QVariant(2));
}

// A wheel turned over a focused drop-down on a form that scrolls moves the form and leaves
// the choice; outside a scroll view it still steps through the choices.
TEST_F(InputTest, TheWheelOverADropdownOnAScrollingFormScrollsTheForm)
{
    const QList<ClinicalChoice> genders = {
        {QStringLiteral("Female"), QStringLiteral("Female"), QString(), ClinicalIcon::none},
        {QStringLiteral("Male"), QStringLiteral("Male"), QString(), ClinicalIcon::none},
        {QStringLiteral("Other"), QStringLiteral("Other"), QString(), ClinicalIcon::none},
    };
    // Sends one wheel notch downwards to the middle of the target; an angle delta of -120 is one
    // standard step.
    const auto turn = [](QWidget* target) {
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As the mouse sends it (sendEvent would make it a synthetic event, which never travels up).
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        QApplication::instance()->notify(target, &wheel);
    };
    QScrollArea area;
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    auto* field = new ClinicalChoiceField(QStringLiteral("Gender"), genders, ClinicalChoicePresentation::dropdown);
    std::optional<QVariant> reported;
    // Only records and does not write back, so any change of the shown label would have to come
    // from the drop-down itself.
    field->setOnChanged([&](std::optional<QVariant> v) { reported = v; });
    field->setValue(QVariant(QStringLiteral("Female")));
    column->addWidget(field);
    // Makes the form far taller than the 300 high area, so the scroll bar has a range to move in.
    column->addSpacing(2000);
    // The scroll area takes ownership of the form and, through it, of the field.
    area.setWidget(form);
    area.setWidgetResizable(true);
    show(&area, 400, 300);
    // The focused drop-down is the hard case, as focus is what would make it a natural target for
    // the wheel.
    field->dropdown()->setFocus();
    turn(field->dropdown());
    EXPECT_EQ(field->dropdown()->shownLabel(), QStringLiteral("Female"));
    EXPECT_FALSE(reported.has_value());
    // The label and the missing report show only that the choice was left alone; this shows that
    // the wheel reached the form.
    EXPECT_GT(area.verticalScrollBar()->value(), 0);

    ClinicalChoiceField alone(QStringLiteral("Gender"), genders, ClinicalChoicePresentation::dropdown);
    alone.setValue(QVariant(QStringLiteral("Female")));
    show(&alone, 400, 120);
    alone.dropdown()->setFocus();
    turn(alone.dropdown());
    // The same notch with no scroll area around it moves one entry on, from "Female" to "Male".
    EXPECT_EQ(alone.dropdown()->shownLabel(), QStringLiteral("Male"));
}

// A yes-or-no chip (the allergy statement, the acknowledgement before an export) shows a tick
// only while on: off and on differ in the shape of the leading mark, not only in its colour.
TEST_F(InputTest, AYesOrNoChipShowsItsTickOnlyWhileOn)
{
    for (const bool dark : {false, true}) {
        QWidget host;
        auto* scope = new AppThemeScope(&host, 0, false);
        scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto* chip = new ClinicalChoiceChip(QStringLiteral("No known drug allergies"), ClinicalIcon::check, &host);
        // The chip is in no layout, so it has to be given its size by hand before it is grabbed.
        chip->resize(chip->sizeHint());
        show(&host, chip->width() + 20, chip->height() + 20);
        const ChipTheme& theme = AppTheme::of(chip).chip;
        // An 18 by 18 square that starts at the left padding and is centred vertically: in a chip
        // 40 high it begins at 20 - 9 = 11 and covers rows 11 to 28. If the mark is drawn
        // elsewhere or in another size, this has to follow.
        const QRect mark(int(theme.padding.left()), chip->height() / 2 - 9, 18, 18);
        // Which pixels of the mark's square stand out from the chip's own fill.
        const auto markShape = [&] {
            const QImage image = chip->grab().toImage().convertToFormat(QImage::Format_RGB32);
            // The ground is sampled 4 pixels above the mark, anew for each state, so a different
            // fill when chosen does not count as a different shape.
            const QColor ground = image.pixelColor(mark.center().x(), mark.top() - 4);
            QList<bool> shape;
            // The bottom() and right() of a QRect are its last row and column, so the bounds are
            // inclusive and each list has 18 * 18 = 324 entries.
            for (int y = mark.top(); y <= mark.bottom(); ++y)
                for (int x = mark.left(); x <= mark.right(); ++x)
                    shape.append(ClinicalContrast::ratio(image.pixelColor(x, y), ground) > 1.5);
            return shape;
        };
        chip->setChecked(false);
        const QList<bool> off = markShape();
        chip->setChecked(true);
        const QList<bool> on = markShape();
        int differing = 0;
        // Both lists come from the same square in the same order, so equal indexes mean the same
        // pixel.
        for (qsizetype i = 0; i < off.size(); ++i)
            differing += off[i] != on[i];
        // A tick against a tick differs in a handful of edge pixels; a box against a tick in dozens.
        EXPECT_GT(differing, 15) << (dark ? "dark" : "light");
        EXPECT_GT(off.count(true), 20) << "the off state shows a mark of its own";
    }
}

// A chip that cannot be chosen (the consultation mode of a signed note) looks it: its label
// and mark fade against the page, as other read-only controls do, and it offers no pointing
// hand; the choice that stands stays readable.
// Chosen, a chip in a layout grows to hold its check mark and its label in the chosen style;
// nothing of the label is cut off.
TEST_F(InputTest, AChosenChipGrowsToHoldItsWholeLabel)
{
    QWidget host;
    new AppThemeScope(&host, 0, false);
    auto* row = new QHBoxLayout(&host);
    auto* chip = new ClinicalChoiceChip(QStringLiteral("Glycated haemoglobin (HbA1c)"), ClinicalIcon::none);
    row->addWidget(chip);
    row->addStretch(1);
    show(&host, 600, 80);
    // Taken while the chip is not chosen, as the base for the growth checked below.
    const int plain = chip->width();
    chip->setChecked(true);
    // The layout reacts to the new size hint only after events are handled; activating it as well
    // makes sure that the width read next is the new one.
    QCoreApplication::processEvents();
    host.layout()->activate();
    const ChipTheme& theme = AppTheme::of(chip).chip;
    // Measured in the style of a chosen chip, because the unchosen font may give the label a
    // different width.
    const QFontMetricsF chosen(theme.secondaryLabelStyle.font());
    EXPECT_GT(chip->width(), plain);
    // The label has to fit between both paddings with 26 more for the mark. With paddings of 12
    // and a label 200.4 wide that is 12 + 26 + 200.4 + 12 - 1 = 249.4; the 1 allows for rounding
    // to whole pixels.
    EXPECT_GE(chip->width(), theme.padding.left() + 26 + chosen.horizontalAdvance(chip->text()) + theme.padding.right() - 1);
}

TEST_F(InputTest, ADisabledChipLooksDisabledAndOffersNoPointingHand)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QWidget host;
        auto* scope = new AppThemeScope(&host, 0, false);
        scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto* chip = new ClinicalChoiceChip(QStringLiteral("Video"), ClinicalIcon::none, &host);
        // Chosen before it is disabled, since the test is also about a standing choice that must
        // stay readable.
        chip->setChecked(true);
        chip->resize(chip->sizeHint());
        show(&host, chip->width() + 20, chip->height() + 20);
        // The strongest contrast of the chip's label against the page behind the chip.
        const auto labelContrast = [&] {
            const QImage image = chip->grab().toImage().convertToFormat(QImage::Format_RGB32);
            // A pixel near the corner stands for the page, which relies on the chip's shape
            // leaving that corner free.
            const QColor page = image.pixelColor(2, 2);
            // 1 is the lowest contrast ratio there is, that of two equal colours.
            double best = 1;
            // Scans 17 rows around the middle and only the right half up to 12 pixels from the
            // edge, which meets the label's letters but neither a leading mark nor the right
            // border.
            for (int y = chip->height() / 2 - 8; y <= chip->height() / 2 + 8; ++y)
                for (int x = chip->width() / 2; x < chip->width() - 12; ++x)
                    best = std::max(best, ClinicalContrast::ratio(image.pixelColor(x, y), page));
            return best;
        };
        const double enabled = labelContrast();
        EXPECT_EQ(chip->cursor().shape(), Qt::PointingHandCursor);
        chip->setEnabled(false);
        const double disabled = labelContrast();
        // Disabling has to cost more than a fifth of the contrast: from 10 it must fall below 8.
        // The next check sets the floor, so fading cannot go on until the label is lost.
        EXPECT_LT(disabled, enabled * 0.8) << enabled << " against " << disabled;
        EXPECT_GT(disabled, 1.5) << "the standing choice stays readable";
        EXPECT_NE(chip->cursor().shape(), Qt::PointingHandCursor);
        // Enabling has to bring the pointing hand back, so the cursor follows the state and is not
        // just removed once.
        chip->setEnabled(true);
        EXPECT_EQ(chip->cursor().shape(), Qt::PointingHandCursor);
    }
}

// A choice field beside text fields on one row of a form: its label is drawn in the same
// style (font and ink) as theirs in each palette, so its control starts level with their boxes.
TEST_F(InputTest, AChoiceFieldsLabelReadsLikeTheTextFieldsBesideIt)
{
    // A field can hold more than one label, so the wanted one is found by its text; null means
    // that no label has it.
    const auto labelOf = [](QWidget* field, const QString& text) -> ClinicalTextLabel* {
        for (ClinicalTextLabel* l : field->findChildren<ClinicalTextLabel*>())
            if (l->text() == text)
                return l;
        return nullptr;
    };
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QWidget window;
        auto* scope = new AppThemeScope(&window, 0, false);
        scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto* row = new QHBoxLayout(&window);
        auto* text = new ClinicalTextField(QStringLiteral("Date of birth"));
        auto* choice = new ClinicalChoiceField(QStringLiteral("Gender"),
                                               {{QStringLiteral("Male"), QStringLiteral("Male"), QString(), ClinicalIcon::none}},
                                               ClinicalChoicePresentation::dropdown);
        auto* chips = new ClinicalChoiceField(QStringLiteral("Payment mode"),
                                              {{QStringLiteral("cash"), QStringLiteral("Cash"), QString(), ClinicalIcon::none}},
                                              ClinicalChoicePresentation::chips);
        // Aligned to the top, the three fields start at the same height whatever their own heights
        // are, which the comparison of positions at the end needs.
        row->addWidget(choice, 1, Qt::AlignTop);
        row->addWidget(text, 1, Qt::AlignTop);
        row->addWidget(chips, 1, Qt::AlignTop);
        show(&window, 900, 200);
        ClinicalTextLabel* textLabel = labelOf(text, QStringLiteral("Date of birth"));
        ASSERT_NE(textLabel, nullptr);
        // The same comparison runs for the drop-down and the chips, as the label must not depend
        // on the presentation.
        for (auto [field, label] : {std::pair{choice, QStringLiteral("Gender")}, std::pair{chips, QStringLiteral("Payment mode")}}) {
            ClinicalTextLabel* choiceLabel = labelOf(field, label);
            ASSERT_NE(choiceLabel, nullptr);
            const TextStyle shown = choiceLabel->resolvedStyle();
            const TextStyle expected = textLabel->resolvedStyle();
            // Font and colour are compared on their own before the whole style, so that a failure
            // tells which of them differs.
            EXPECT_EQ(shown.font().toString(), expected.font().toString()) << label.toStdString();
            EXPECT_EQ(shown.color, expected.color) << label.toStdString();
            EXPECT_EQ(shown, expected) << label.toStdString();
            EXPECT_EQ(choiceLabel->height(), textLabel->height()) << label.toStdString();
        }
        // The two controls have different parents, so their tops can only be compared after
        // mapping to the window. Equal label heights alone would not show a different gap below
        // the label.
        EXPECT_EQ(choice->dropdown()->mapTo(&window, QPoint()).y(), text->fieldBox()->mapTo(&window, QPoint()).y());
    }
}

TEST_F(InputTest, DateControlPutsActionsBesideFrom560OfContentWidth)
{
    int picks = 0;
    ClinicalDateControl control(QStringLiteral("Appointment date"), QStringLiteral("Mon, 16 Mar"), QStringLiteral("Select appointment date"),
                                [&] { ++picks; }, QStringLiteral("Change date"));
    // A detail made only of spaces counts as none.
    control.setDetail(QStringLiteral("  "));
    EXPECT_FALSE(control.showsDetail());
    // The reset button does not exist until a reset callback is set, so callers have to expect
    // null here.
    EXPECT_EQ(control.resetButton(), nullptr);
    // The limit applies to the content, which is 32 narrower than the control: 591 leaves 559 and
    // keeps the actions below, 592 leaves 560 and puts them beside.
    show(&control, 559 + 32, 200);
    EXPECT_FALSE(control.actionsBeside());
    control.resize(560 + 32, 200);
    // The arrangement is chosen again once the resize has been handled.
    pump();
    EXPECT_TRUE(control.actionsBeside());
    EXPECT_EQ(control.card()->toneLineText(), QStringLiteral("Information"));
    QTest::mouseClick(control.pickButton(), Qt::LeftButton);
    EXPECT_EQ(picks, 1);
    int resets = 0;
    control.setOnReset([&] { ++resets; });
    // Setting the callback is what creates the button, with the default label and the quiet
    // variant checked next.
    ASSERT_NE(control.resetButton(), nullptr);
    EXPECT_EQ(control.resetButton()->label(), QStringLiteral("Reset date"));
    EXPECT_EQ(control.resetButton()->variant(), ClinicalButtonVariant::quiet);
    QTest::mouseClick(control.resetButton(), Qt::LeftButton);
    EXPECT_EQ(resets, 1);
}

TEST_F(InputTest, ToggleTilesToggleFromTheKeyboardAndGrowWithTheirText)
{
    // Checkbox and switch share one class and have to answer the keyboard in the same way.
    for (const auto kind : {ClinicalToggleTile::Kind::checkbox, ClinicalToggleTile::Kind::switchControl}) {
        ClinicalToggleTile tile(kind, QStringLiteral("Update safely matched patients"),
                                QStringLiteral("Empty CSV cells never erase existing clinical information."));
        EXPECT_EQ(tile.accessibleName(), QStringLiteral("Update safely matched patients"));
        EXPECT_EQ(tile.accessibleDescription(), QStringLiteral("Empty CSV cells never erase existing clinical information."));
        // Strong focus means that both Tab and a click can reach the tile.
        EXPECT_EQ(tile.focusPolicy(), Qt::StrongFocus);
        // The tile stands alone without a layout, so its height for this width is set by hand.
        tile.resize(480, tile.heightForWidth(480));
        tile.show();
        int toggles = 0;
        // Counts changes of state, so a key that toggled twice would show in the total even though
        // the final state looked right.
        QObject::connect(&tile, &QAbstractButton::toggled, [&](bool) { ++toggles; });
        tile.setFocus();
        QTest::keyClick(&tile, Qt::Key_Space);
        EXPECT_TRUE(tile.isChecked());
        // Return toggles as Space does: the first key turns the tile on, the second turns it off,
        // which makes two toggles.
        QTest::keyClick(&tile, Qt::Key_Return);
        EXPECT_FALSE(tile.isChecked());
        EXPECT_EQ(toggles, 2);
        tile.setEnabled(false);
        // The tile is off at this point, so a disabled tile that still took the key would show up
        // as checked.
        QTest::keyClick(&tile, Qt::Key_Space);
        EXPECT_FALSE(tile.isChecked());
        // A tap target of at least 48; a narrow row wraps its texts and takes more height.
        EXPECT_GE(tile.heightForWidth(480), 48);
        EXPECT_GT(tile.heightForWidth(160), tile.heightForWidth(480));
    }
}
