/*
 * Checks the clinical button's busy, disabled and keyboard behaviour, and the name and colours of
 * the status chip. Button presses are counted by a callback, so a press that must be ignored shows
 * as an unchanged count. Colours are checked both on grabbed pixels, for the button, and directly
 * on the palette, for the chip's tones.
 */
#include "widget_test_support.h"

#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_spinner.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QTest>

class ClinicalButtonTest : public WidgetTest {};

TEST_F(ClinicalButtonTest, DefaultBusyTexts)
{
    // The first word is matched whole, ignoring case and outer blanks, and only that word changes:
    // DELETE all becomes Deleting all. Saved and Savefile merely begin like a known verb, so they
    // get the general wording, and an empty label leaves its trailing space.
    const struct {
        const char* label;
        const char* busy;
    } cases[] = {
        {"Save", "Saving"},
        {"  save  ", "Saving"},
        {"Save profile", "Saving profile"},
        {"Send Approval", "Sending Approval"},
        {"DELETE all", "Deleting all"},
        {"verify", "Verifying"},
        {"Finish setup", "Finishing setup"},
        {"Saved", "Working on Saved"},
        {"Print", "Working on Print"},
        {"Savefile", "Working on Savefile"},
        {"", "Working on "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClinicalButton::defaultLoadingLabel(QString::fromUtf8(c.label)), QString::fromUtf8(c.busy)) << c.label;
}

TEST_F(ClinicalButtonTest, BusyButtonShowsItsWorkIsDisabledAndIgnoresPresses)
{
    int pressed = 0;
    ClinicalButton button(QStringLiteral("Save profile"), ClinicalButtonVariant::primary, [&] { ++pressed; });
    show(&button, 200, 48);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    button.setBusy(true);
    EXPECT_EQ(button.shownText(), QStringLiteral("Saving profile"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Saving profile"));
    EXPECT_FALSE(button.isEnabled());
    EXPECT_FALSE(button.isActionEnabled());
    QTest::mouseClick(&button, Qt::LeftButton);
    // activate() is called directly and not through mouse events, so Qt's disabled state alone
    // would not stop it; the count must stay at 1 for both attempts.
    button.activate();
    EXPECT_EQ(pressed, 1);
    // A label set while the button is busy replaces the derived text at once.
    button.setBusyLabel(QStringLiteral("Uploading…"));
    EXPECT_EQ(button.shownText(), QStringLiteral("Uploading…"));
    auto* spinner = button.findChild<ClinicalSpinner*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_FALSE(button.showsHourglass());
    ReducedMotionSetting::setOverride(true);
    // The button is busy already; this second call after the override is where it must change from
    // the spinner to the still hourglass.
    button.setBusy(true);
    EXPECT_TRUE(button.showsHourglass());
    EXPECT_FALSE(spinner->isVisible());
}

TEST_F(ClinicalButtonTest, WithoutAnActionTheButtonIsDisabledAndKeyboardActivationWorks)
{
    // No callback is given, so the button is disabled and also takes no keyboard focus.
    ClinicalButton none(QStringLiteral("Send"));
    EXPECT_FALSE(none.isEnabled());
    EXPECT_EQ(none.focusPolicy(), Qt::NoFocus);
    int pressed = 0;
    ClinicalButton button(QStringLiteral("Send"), ClinicalButtonVariant::quiet, [&] { ++pressed; });
    show(&button, 120, 48);
    QTest::keyClick(&button, Qt::Key_Return);
    QTest::keyClick(&button, Qt::Key_Space);
    // One press each for Return and Space; a key handled on both press and release would count
    // more.
    EXPECT_EQ(pressed, 2);
    EXPECT_GE(button.sizeHint().height(), 48);
    // Tests the Tab bit only, so a wider policy that also takes focus on click passes.
    EXPECT_TRUE(button.focusPolicy() & Qt::TabFocus);
}

TEST_F(ClinicalButtonTest, DisabledDestructiveButtonKeepsItsShapeInHairlineAndSubtleInk)
{
    ClinicalButton button(QStringLiteral("Delete"), ClinicalButtonVariant::destructive);
    show(&button, 160, 48);
    const QImage image = button.grab().toImage();
    const ClinicalColors& c = ClinicalColors::light();
    // The ground in the middle left of the button, clear of the text.
    EXPECT_EQ(QColor(image.pixel(6, 24)).rgb(), c.hairline.rgb());
    // An empty callback is enough to enable the button. The same spot now shows the danger colour,
    // so the hairline ground above comes from the disabled state and not from the variant.
    ClinicalButton enabled(QStringLiteral("Delete"), ClinicalButtonVariant::destructive, [] {});
    show(&enabled, 160, 48);
    EXPECT_EQ(QColor(enabled.grab().toImage().pixel(6, 24)).rgb(), c.dangerInk.rgb());
}

TEST(ClinicalStatusChipTest, IsReadAsLabelAndToneWord)
{
    const struct {
        ClinicalStatusTone tone;
        const char* read;
    } cases[] = {
        {ClinicalStatusTone::info, "Linked, information"}, {ClinicalStatusTone::success, "Linked, success"},
        {ClinicalStatusTone::warning, "Linked, warning"},  {ClinicalStatusTone::danger, "Linked, danger"},
        {ClinicalStatusTone::recall, "Linked, recall"},    {ClinicalStatusTone::neutral, "Linked, neutral"},
    };
    for (const auto& c : cases) {
        ClinicalStatusChip chip(QStringLiteral("Linked"), c.tone);
        EXPECT_EQ(chip.accessibleName(), QString::fromUtf8(c.read));
        // The chip's own accessible name already holds both the label and the tone word, so its
        // children are kept out of the reading.
        EXPECT_TRUE(ClinicalAccessibility::hidesChildren(&chip));
        EXPECT_GE(chip.sizeHint().height(), 32);
    }
    const ClinicalToneColors recall = ClinicalToneColors::of(ClinicalStatusTone::recall, ClinicalColors::dark());
    EXPECT_EQ(recall.ground, ClinicalColors::dark().recallGround);
    EXPECT_EQ(recall.glow, ClinicalColors::dark().recallGlow);
    // The neutral glow is the palette's subtle ink, whereas recall has a glow entry of its own.
    EXPECT_EQ(ClinicalToneColors::of(ClinicalStatusTone::neutral, ClinicalColors::light()).glow, ClinicalColors::light().inkSubtle);
}
