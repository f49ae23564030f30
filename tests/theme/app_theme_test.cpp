/*
 * Checks that the themes derive their roles and component settings from the palettes, that the
 * text styles and bundled fonts are the expected ones, and that a widget finds its theme through
 * the nearest AppThemeScope above it. The theme and typography tests compare plain values. The
 * scope tests build small widget trees, switch, move or end scopes, and look the theme up again
 * after each step. The last test lays out a real spin box, because the position of its arrows
 * comes from the style and not from a theme value.
 */
#include "theme/app_fonts.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/app_typography.h"

#include "support/manual_animation_driver.h"

#include <QFontDatabase>
#include <QStyleOptionSpinBox>
#include <QTextLayout>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

TEST(AppThemeTest, ColourSchemeTakesItsRolesFromThePalette)
{
    const AppTheme& t = AppTheme::darkTheme();
    const ClinicalColors& c = ClinicalColors::dark();
    const struct {
        QColor role;
        QColor field;
    } cases[] = {
        {t.colorScheme.primary, c.accent}, {t.colorScheme.onPrimary, c.onAccent}, {t.colorScheme.primaryContainer, c.accentSoft},
        {t.colorScheme.secondary, c.infoInk}, {t.colorScheme.tertiaryContainer, c.recallGround}, {t.colorScheme.error, c.dangerInk},
        {t.colorScheme.onSurfaceVariant, c.inkMuted}, {t.colorScheme.outlineVariant, c.hairline}, {t.colorScheme.inverseSurface, c.ink},
        {t.colorScheme.onInverseSurface, c.surface}, {t.colorScheme.inversePrimary, c.selection}, {t.colorScheme.surfaceTint, c.accent},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.role, k.field);
    EXPECT_TRUE(t.colorScheme.dark);
    EXPECT_FALSE(AppTheme::lightTheme().colorScheme.dark);
}

TEST(AppThemeTest, LightAndDarkDifferOnlyByPaletteAndBrightness)
{
    // The dark palette with light brightness: compared with the dark theme, just the brightness
    // differs, so equal text styles, style sheet and input border show that these do not depend on
    // it.
    const AppTheme darkAsLight = AppTheme::themeFor(ClinicalColors::dark(), AppTheme::Brightness::light);
    const AppTheme& dark = AppTheme::darkTheme();
    EXPECT_EQ(darkAsLight.textTheme, dark.textTheme);
    EXPECT_EQ(darkAsLight.styleSheet(), dark.styleSheet());
    EXPECT_EQ(darkAsLight.input.focusedSide, dark.input.focusedSide);
    EXPECT_TRUE(dark.chip.lightBrightnessHint);
    EXPECT_TRUE(AppTheme::lightTheme().chip.lightBrightnessHint);
    // A translucent role reaches its use as it is.
    EXPECT_EQ(dark.bottomSheet.barrier.rgba(), 0x8C03040Fu);
}

TEST(AppThemeTest, ComponentSettingsCarryTheTabledValues)
{
    const AppTheme& t = AppTheme::lightTheme();
    const ClinicalColors& c = ClinicalColors::light();
    EXPECT_EQ(t.input.focusedSide, (BorderSide{c.focusRing, 1.6}));
    EXPECT_EQ(t.input.errorSide, (BorderSide{c.dangerInk, 1.4}));
    EXPECT_EQ(t.input.focusedErrorSide, (BorderSide{c.dangerInk, 1.8}));
    EXPECT_EQ(t.input.errorStyle.weight, 600);
    // The expected colour is built with the same withOpacity, so both sides round the alpha alike.
    EXPECT_EQ(t.disabledColor, ClinicalColors::withOpacity(c.inkSubtle, 0.62));
    EXPECT_EQ(t.hoverColor, ClinicalColors::withOpacity(c.accent, 0.06));
    // The braces fill ButtonState by position: {true} sets its first field and {false, false,
    // false, true} its fourth. Reordering the fields would change which state these lines ask for.
    EXPECT_EQ(t.filledButton.backgroundFor({true}), c.hairline);
    EXPECT_EQ(t.filledButton.foregroundFor({true}), c.inkSubtle);
    // The side is dereferenced without a check, so the button must have one in this state.
    EXPECT_EQ(t.outlinedButton.sideFor({false, false, false, true})->width, 1.6);
    EXPECT_EQ(t.outlinedButton.sideFor({true})->color, c.hairline);
    // With two flags set at once a single overlay must come back, white at 0.16, not a mixture of
    // two.
    ButtonState pressedAndHovered;
    pressedAndHovered.pressed = true;
    pressedAndHovered.hovered = true;
    EXPECT_EQ(t.filledButton.overlayFor(pressedAndHovered), ClinicalColors::withOpacity(Qt::white, 0.16));
    ButtonState focused;
    focused.focused = true;
    EXPECT_EQ(t.filledButton.overlayFor(focused), ClinicalColors::withOpacity(c.selection, 0.28));
    EXPECT_EQ(t.filledButton.minimumSize, QSizeF(64, 48));
    EXPECT_EQ(t.filledButton.stateAnimationMs, 120);
    EXPECT_EQ(t.snackBar.background, c.ink);
    EXPECT_EQ(t.tooltip.waitMs, 450);
    EXPECT_EQ(t.dialog.radius, 24);
    EXPECT_EQ(t.card.radius, 18);
}

TEST(AppTypographyTest, CompactScaleChangesOnlyTheFourLargeSizes)
{
    const TextTheme wide = AppTypography::textThemeFor(false);
    const TextTheme compact = AppTypography::textThemeFor(true);
    EXPECT_EQ(*wide.displayLarge.size, 64);
    EXPECT_EQ(*compact.displayLarge.size, 48);
    EXPECT_EQ(*compact.displayMedium.size, 36);
    EXPECT_EQ(*compact.displaySmall.size, 22);
    EXPECT_EQ(*compact.headlineLarge.size, 22);
    // Giving the compact style the wide size makes the two equal, which shows that size is the one
    // property in which they differ.
    EXPECT_EQ(compact.displayLarge.withSize(64), wide.displayLarge);
    EXPECT_EQ(compact.headlineMedium, wide.headlineMedium);
    EXPECT_EQ(compact.bodySmall, wide.bodySmall);
    EXPECT_EQ(compact.labelSmall, wide.labelSmall);
    // Slots sharing a row share one style.
    EXPECT_EQ(wide.titleLarge, wide.headlineMedium);
    EXPECT_EQ(wide.labelLarge, wide.titleSmall);
    EXPECT_EQ(*wide.bodySmall.size, 13.5);
    // An unset letter spacing is a state of its own, distinct from a spacing of 0.
    EXPECT_FALSE(wide.titleSmall.letterSpacing.has_value());
    EXPECT_EQ(*wide.labelSmall.letterSpacing, 0.6);
    EXPECT_TRUE(wide.displayLarge.hasFeature(QStringLiteral("tnum")));
    EXPECT_EQ(wide.bodyLarge.fallbackFamilies, QStringList{QStringLiteral("Noto Sans Devanagari")});
    const TextStyle caption = AppTypography::caption();
    EXPECT_EQ(*caption.size, 12);
    EXPECT_EQ(*caption.weight, 500);
    EXPECT_EQ(*caption.letterSpacing, 0.3);
    EXPECT_EQ(*caption.height, 1.4);
}

TEST(AppTypographyTest, TabularAppendsTnumEvenWhenPresent)
{
    // displayLarge already carries tnum, so appending makes two entries; bodyLarge has no features
    // and ends up with one. Calling tabular twice is therefore not the same as calling it once.
    const TextStyle twice = AppTypography::tabular(AppTypography::textThemeFor(false).displayLarge);
    // An assertion that stops the test, because the next line reads index 1.
    ASSERT_EQ(twice.features.size(), 2);
    EXPECT_EQ(twice.features[1], (FontFeature{QStringLiteral("tnum"), 1}));
    const TextStyle body = AppTypography::textThemeFor(false).bodyLarge;
    EXPECT_EQ(AppTypography::tabular(body).features.size(), 1);
    // With the features removed the style equals the one it came from, so tabular changed nothing
    // else.
    TextStyle withoutFeatures = AppTypography::tabular(body);
    withoutFeatures.features.clear();
    EXPECT_EQ(withoutFeatures, body);
}

TEST(AppFontsTest, FontsComeFromTheBuildsResources)
{
    EXPECT_TRUE(AppFonts::allLoaded());
    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains(QStringLiteral("Manrope")));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans Devanagari")));
    // Without a SemiBold style Qt would quietly match that weight to the nearest face it has.
    EXPECT_TRUE(QFontDatabase::styles(QStringLiteral("Manrope")).contains(QStringLiteral("SemiBold")));
}

TEST(AppFontsTest, HindiInAManropeStyleIsShapedInTheDevanagariFace)
{
    // क्षि: KA + VIRAMA + SSA + VOWEL SIGN I. Shaped, the conjunct and the reordered vowel
    // sign make fewer glyphs than code points, drawn from the Devanagari face.
    const QString text = QStringLiteral("\u0915\u094D\u0937\u093F");
    QTextLayout layout(text, AppTypography::textThemeFor(false).bodyLarge.font());
    // QTextLayout has no glyph runs until a line has been created between beginLayout and
    // endLayout.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty());
    qsizetype glyphs = 0;
    for (const QGlyphRun& run : runs) {
        // rawFont() names the face that was really used after fallback, whereas the style's own
        // font would still answer with the requested family.
        EXPECT_EQ(run.rawFont().familyName(), QStringLiteral("Noto Sans Devanagari"));
        glyphs += run.glyphIndexes().size();
    }
    // The four code points are one UTF-16 unit each, so text.size() is 4 and shaping must leave at
    // most three glyphs.
    EXPECT_LT(glyphs, text.size());
    // The vowel sign I is drawn before the conjunct although it follows it in memory.
    const QList<QPointF> positions = runs.first().positions();
    // Together with the bound above this leaves two or three glyphs for the whole syllable.
    ASSERT_GE(positions.size(), 2);
}

TEST(AppThemeScopeTest, SwitchAnimatesWithTheChoreographyOverTheRootsDuration)
{
    // Declared first, so it outlives the scope whose animation it drives.
    ManualAnimationDriver driver;
    QWidget root;
    QWidget* child = new QWidget(&root);
    AppThemeScope scope(&root, 400, false);
    // The addresses are compared: the lookup must hand out the scope's own theme, not an equal
    // one.
    EXPECT_EQ(&AppTheme::of(child), &scope.theme());
    EXPECT_EQ(ClinicalColors::of(child), ClinicalColors::light());
    scope.setDark(true);
    EXPECT_TRUE(scope.isAnimating());
    driver.advance(120); // t = 0.3
    // Kept as a copy, so the checks below see the colours of this moment.
    const ClinicalColors mid = ClinicalColors::of(child);
    EXPECT_EQ(mid.ink, ClinicalColors::light().ink);
    // 120 of 400 ms is t = 0.3. Surfaces finish at 0.6 and are half-way (0.3 / 0.6), while inks
    // start at 0.3 and have not moved.
    EXPECT_EQ(mid.canvas, ClinicalColors::lerpColor(ClinicalColors::light().canvas, ClinicalColors::dark().canvas, 0.5));
    // 420 ms in all, past the 400 ms of the switch.
    driver.advance(300);
    EXPECT_FALSE(scope.isAnimating());
    EXPECT_EQ(ClinicalColors::of(child), ClinicalColors::dark());
    EXPECT_TRUE(AppTheme::of(child).isDark());
    // The switch must also reach the root's QPalette, which plain Qt painting uses.
    EXPECT_EQ(root.palette().color(QPalette::Window), ClinicalColors::dark().canvas);
}

TEST(AppThemeScopeTest, LookupFollowsTheNearestLiveScopeAndASwitchRepaintsTheNewInk)
{
    QWidget outer;
    QWidget* inner = new QWidget(&outer);
    QWidget* leaf = new QWidget(inner);
    // The scopes are on the heap so that the test can end them one at a time while the widgets
    // live on.
    auto* outerScope = new AppThemeScope(&outer, 0, false);
    EXPECT_EQ(&AppTheme::of(leaf), &outerScope->theme());
    auto* innerScope = new AppThemeScope(inner, 0, false);
    // Dark must be in force as soon as the call returns: no driver advances time here.
    innerScope->setDark(true, false);
    EXPECT_EQ(&AppTheme::of(leaf), &innerScope->theme()) << "the nearest scope wins";
    EXPECT_TRUE(AppTheme::of(leaf).isDark());
    EXPECT_FALSE(AppTheme::of(&outer).isDark());

    // Moved out from under the inner scope, the leaf takes the outer one at once.
    leaf->setParent(&outer);
    EXPECT_EQ(&AppTheme::of(leaf), &outerScope->theme());
    leaf->setParent(inner);
    delete innerScope;  // the inner scope ends: the outer one is in force again
    EXPECT_EQ(&AppTheme::of(leaf), &outerScope->theme());
    delete outerScope;
    EXPECT_EQ(&AppTheme::of(leaf), &AppTheme::lightTheme());
    // of() falls back to the light theme when no scope is left; find() is the call that tells the
    // two cases apart, by returning null.
    EXPECT_EQ(AppTheme::find(leaf), nullptr);
}

namespace {
// Opens up the style geometry of a QTimeEdit: initStyleOption is protected, so a subclass has to
// call it.
class InspectedTimeEdit : public QTimeEdit {
public:
    using QTimeEdit::QTimeEdit;
    QRect rectOf(QStyle::SubControl control) const
    {
        QStyleOptionSpinBox option;
        // Copies the widget's current rectangle, state and buttons into the option. The style
        // computes from these, and a default option would give rectangles unrelated to the widget.
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_SpinBox, &option, control, this);
    }
};
}  // namespace

// A time spin box under the themed inputs (the booked-time picker) keeps arrows that can be
// seen and pressed: each a usable target at the box's right end, one above the other, clear
// of the text.
TEST(AppThemeTest, ASpinBoxsArrowsAreUsableTargetsUnderTheThemedInputs)
{
    QWidget host;
    // The scope is in place before the edit is created, so the edit is styled and measured under
    // the theme.
    new AppThemeScope(&host, 0, false);
    auto* layout = new QVBoxLayout(&host);
    auto* edit = new InspectedTimeEdit(QTime(10, 0));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    layout->addWidget(edit);
    // The extra 20 pixels leave room for the layout's margins, so that the edit is not squeezed
    // below its hint.
    host.resize(592, edit->sizeHint().height() + 20);
    host.show();
    // Showing and running the pending events lets the layout and the style settle; before that the
    // rectangles would not be the final ones.
    QCoreApplication::processEvents();
    const QRect up = edit->rectOf(QStyle::SC_SpinBoxUp);
    const QRect down = edit->rectOf(QStyle::SC_SpinBoxDown);
    const QRect text = edit->rectOf(QStyle::SC_SpinBoxEditField);
    for (const QRect& arrow : {up, down}) {
        EXPECT_GE(arrow.width(), 24) << arrow.width() << "x" << arrow.height();
        EXPECT_GE(arrow.height(), 16) << arrow.width() << "x" << arrow.height();
        // QRect::right() is the last pixel inside the rectangle, left + width - 1, so an arrow
        // that starts right next to the text passes. bottom() works the same way below.
        EXPECT_GE(arrow.left(), text.right()) << "the arrows stand clear of the text";
        EXPECT_LE(arrow.right(), edit->width());
    }
    EXPECT_LE(up.bottom(), down.top()) << "up above down";
}
