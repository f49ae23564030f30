/*
 * Builds a complete theme value from one palette and renders it for standard Qt controls as a
 * QPalette and a style sheet. themeFor() works in order, because later settings read earlier ones:
 * the type scale first, then the contrast-corrected boundary colours, then the buttons and other
 * controls. palette() and styleSheet() only read those finished fields. Widgets reach their theme
 * through of(), which asks the nearest AppThemeScope and falls back to the shared light theme. The
 * text scale is kept apart as one process-wide override and takes no part in building a theme.
 */
#include "theme/app_theme.h"

#include "theme/app_theme_scope.h"
#include "theme/app_typography.h"
#include "theme/clinical_contrast.h"

#include <QWidget>

namespace {

QColor white()
{
    return QColor::fromRgba(0xFFFFFFFF);
}

QColor alpha(const QColor& c, double a)
{
    return ClinicalColors::withOpacity(c, a);
}

QString css(const QColor& c)
{
    // Alpha is written as an integer on the 0 to 255 scale, like the other channels, not as a
    // fraction: black at alpha 128 gives rgba(0,0,0,128).
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QString fontCss(const TextStyle& s)
{
    // The family and its fallbacks, so standard controls shape Hindi in the Devanagari face.
    QStringList families;
    // Each name is quoted so that a family with spaces in it stays one name. The list keeps its
    // order, which is the order of preference.
    for (const QString& f : s.font().families())
        families << QLatin1Char('"') + f + QLatin1Char('"');
    // The style's size is converted at 72 points to 96 pixels, so 15 is written as 11.250pt. Sizes
    // in points follow the screen's logical dpi, which pixel sizes would not. A style without a
    // size counts as 15, and one without a weight as 400.
    return QStringLiteral("font-family: %1; font-size: %2pt; font-weight: %3;")
        .arg(families.join(QStringLiteral(", ")))
        .arg(s.sizeOr(15) * 0.75, 0, 'f', 3)
        .arg(s.weight.value_or(400));
}

// Zero stands for no override. The value is shared by every widget in the process and is held
// without a lock.
double g_textScaleOverride = 0.0;

} // namespace

// Picks one overlay by priority instead of mixing them, because several states can be set at once.
// A pressed button is usually hovered too, so pressed is tested before hover or its look would
// never show. Disabled comes first, so stale hover or focus flags draw nothing on a disabled
// button.
QColor ButtonStyle::overlayFor(const ButtonState& s) const
{
    if (s.disabled)
        return Qt::transparent;
    if (s.pressed)
        return pressedOverlay;
    if (s.hovered || s.focused)
        return hoverFocusOverlay;
    return Qt::transparent;
}

std::optional<BorderSide> ButtonStyle::sideFor(const ButtonState& s) const
{
    // The base side decides whether there is a border at all. A style that sets only a focused or
    // disabled side gets none.
    if (!side)
        return std::nullopt;
    // Disabled wins over focus, but only if the style has a disabled side. Without one, a disabled
    // button that still has the focus flag takes the focused side, and otherwise the base side.
    if (s.disabled && disabledSide)
        return disabledSide;
    if (s.focused && focusedSide)
        return focusedSide;
    return side;
}

// Fills in what the button variants share, and themeFor() then overwrites what differs. Mind the
// argument order: the disabled foreground comes before the enabled one, and as all four are QColor
// the compiler will not notice a swap.
ButtonStyle AppTheme::buttonStyle(const QColor& background, const QColor& disabledBackground,
                                  const QColor& disabledForeground, const QColor& foreground,
                                  const ClinicalColors& colors)
{
    ButtonStyle b;
    // This is the type scale for the non-compact layout, whatever theme is being built. themeFor()
    // therefore sets the text again for each variant, and a new variant needs the same step to
    // follow the compact scale.
    b.text = AppTypography::textThemeFor(false).titleSmall;
    b.background = background;
    b.disabledBackground = disabledBackground;
    b.foreground = foreground;
    b.disabledForeground = disabledForeground;
    b.pressedOverlay = alpha(white(), 0.16);
    b.hoverFocusOverlay = alpha(colors.selection, 0.28);
    b.elevation = 0;
    b.padding = QMarginsF(20, 12, 20, 12);
    b.minimumSize = QSizeF(64, 48);
    b.radius = 12;
    b.stateAnimationMs = 120;
    return b;
}

// Derives every colour from the palette passed in, so it also works for the in-between palettes
// that AppThemeScope::step() hands it during a switch. It then runs once per animation step,
// contrast searches included, so added work here is paid on each of them. Brightness only labels
// the result and chooses no colour: a dark palette passed with Brightness::light still gives dark
// colours.
AppTheme AppTheme::themeFor(const ClinicalColors& c, Brightness brightness, bool compact)
{
    AppTheme t;
    t.colors = c;
    t.brightness = brightness;
    t.compact = compact;

    ColorScheme& s = t.colorScheme;
    s.dark = brightness == Brightness::dark;
    s.primary = c.accent;
    // One onAccent colour serves as the text on four strong roles, so a change to it in a palette
    // has to suit accent, infoInk, recallInk and dangerInk alike.
    s.onPrimary = c.onAccent;
    s.primaryContainer = c.accentSoft;
    s.onPrimaryContainer = c.accentInk;
    s.secondary = c.infoInk;
    s.onSecondary = c.onAccent;
    s.secondaryContainer = c.infoGround;
    s.onSecondaryContainer = c.infoInk;
    s.tertiary = c.recallInk;
    s.onTertiary = c.onAccent;
    s.tertiaryContainer = c.recallGround;
    s.onTertiaryContainer = c.recallInk;
    s.error = c.dangerInk;
    s.onError = c.onAccent;
    s.errorContainer = c.dangerGround;
    s.onErrorContainer = c.dangerInk;
    s.surface = c.surface;
    s.onSurface = c.ink;
    s.onSurfaceVariant = c.inkMuted;
    s.outline = c.outline;
    s.outlineVariant = c.hairline;
    s.shadow = c.shadow;
    s.scrim = c.scrim;
    // Ink and surface trade places for the inverse roles, so inverted areas stand out from the
    // page in a light and a dark palette alike.
    s.inverseSurface = c.ink;
    s.onInverseSurface = c.surface;
    s.inversePrimary = c.selection;
    s.surfaceTint = c.accent;

    // The scale itself stays unchanged. The text themes and the control styles below take copies
    // of its styles and colour those, so one control's colour cannot leak into another's.
    const TextTheme scale = AppTypography::textThemeFor(compact);
    t.textTheme = scale.apply(c.ink, c.ink);
    t.primaryTextTheme = scale.apply(white(), white());

    t.scaffoldBackground = c.canvas;
    t.canvasColor = c.canvas;
    t.cardColor = c.surface;
    t.dividerColor = c.hairline;
    t.disabledColor = alpha(c.inkSubtle, 0.62);
    t.shadowColor = c.shadow;
    t.hoverColor = alpha(c.accent, 0.06);
    t.focusColor = alpha(c.accent, 0.12);
    t.highlightColor = alpha(c.accent, 0.08);
    t.iconSize = 22;
    t.iconColor = c.ink;
    t.primaryIconColor = white();

    // Pairings of the palette that fall short of 4.5:1 for text or 3:1 for a control's
    // boundary are moved to the nearest colour that passes (ClinicalContrast); pairings that
    // pass keep the palette's colours.
    const QList<QColor> controlGrounds = {c.canvas, c.surface, c.surfaceSubtle, c.accentSoft,
                                          c.successGround, c.warningGround, c.dangerGround, c.infoGround};
    // A control's outline also stands over the aurora's tints, a little off the flat grounds
    // above: it is held a margin clear of 3:1 so that it passes wherever it lies on the page.
    t.controlBoundary = ClinicalContrast::nearestPassing(c.outline, controlGrounds, ClinicalContrast::kBoundary + 0.3);
    // This line starts from the hairline colour and has no extra margin, unlike controlBoundary.
    // Inputs and chips use it in their enabled state, while the plain hairline remains for
    // disabled controls, cards and dividers.
    const QColor hairlineBoundary = ClinicalContrast::nearestPassing(c.hairline, controlGrounds, ClinicalContrast::kBoundary);

    t.filledButton = buttonStyle(c.accent, c.hairline, c.inkSubtle, c.onAccent, c);
    t.filledButton.text = scale.titleSmall;
    // This is a copy, so it has to come after the filled button's text is set, and later changes
    // to filledButton do not reach it.
    t.elevatedButton = t.filledButton;
    t.outlinedButton = buttonStyle(c.surface, c.surfaceSubtle, c.inkSubtle, c.accentInk, c);
    t.outlinedButton.text = scale.titleSmall;
    // Reads controlBoundary, which must already be set by this point.
    t.outlinedButton.side = BorderSide{t.controlBoundary, 1.0};
    t.outlinedButton.focusedSide = BorderSide{c.accentInk, 1.6};
    t.outlinedButton.disabledSide = BorderSide{c.hairline, 1.0};
    // Text buttons keep the toolkit's own state layers (accent ink at low opacity) rather
    // than the common style; only their foreground, size, padding and shape are set.
    t.textButton = buttonStyle(Qt::transparent, Qt::transparent, c.inkSubtle, c.accentInk, c);
    t.textButton.text = scale.titleSmall;
    t.textButton.pressedOverlay = alpha(c.accentInk, 0.10);
    t.textButton.hoverFocusOverlay = alpha(c.accentInk, 0.08);
    // There is no vertical padding here, which leaves the button's height to the 48 minimum below.
    t.textButton.padding = QMarginsF(16, 0, 16, 0);
    t.textButton.minimumSize = QSizeF(48, 48);
    // Destructive: white text on the danger colour, which needs a deeper danger ground in
    // the dark palette for the text to stand 4.5:1.
    t.destructiveButton = buttonStyle(ClinicalContrast::nearestPassing(c.dangerInk, {white()}, ClinicalContrast::kText),
                                      c.hairline, c.inkSubtle, white(), c);
    t.destructiveButton.text = scale.titleSmall;

    InputDecorationTheme& in = t.input;
    in.fill = c.surface;
    in.contentPadding = QMarginsF(16, 15, 16, 15);
    in.labelStyle = scale.bodyLarge.withColor(c.inkMuted);
    in.floatingLabelStyle = scale.labelMedium.withColor(c.accentInk);
    in.hintStyle = scale.bodyLarge.withColor(c.inkSubtle);
    in.helperStyle = scale.bodySmall.withColor(c.inkMuted);
    in.errorStyle = scale.bodySmall.withWeight(600).withColor(c.dangerInk);
    in.iconColor = c.inkMuted;
    in.radius = 12;
    in.enabledSide = BorderSide{hairlineBoundary, 1.0};
    in.disabledSide = BorderSide{c.hairline, 1.0};
    // Focus shows in width as well as colour. The two error sides share the danger colour, so 1.4
    // against 1.8 is the only sign in the border that a field in error has the focus.
    in.focusedSide = BorderSide{c.focusRing, 1.6};
    in.errorSide = BorderSide{c.dangerInk, 1.4};
    in.focusedErrorSide = BorderSide{c.dangerInk, 1.8};
    t.cursorColor = c.accent;
    t.selectionColor = c.selection;

    // Filled by position, as are the bottom sheet, progress and divider themes below. Neighbouring
    // numbers such as 1.0 and 18.0 would swap without a compile error, so a change in the order of
    // the struct's members has to be carried over here.
    t.card = CardTheme{c.surface, c.shadow, 1.0, 18.0, BorderSide{c.hairline, 1.0}};
    t.dialog.background = c.surface;
    t.dialog.elevation = 8;
    t.dialog.shadow = c.shadow;
    t.dialog.radius = 24;
    t.dialog.side = BorderSide{c.hairline, 1.0};
    t.dialog.titleStyle = scale.headlineSmall.withColor(c.ink);
    t.dialog.contentStyle = scale.bodyLarge.withColor(c.inkMuted);
    t.dialog.inset = 16;
    t.bottomSheet = BottomSheetTheme{c.surface, 8.0, c.scrim, 24.0, c.outline, QSizeF(40, 4)};
    t.snackBar.background = c.ink;
    t.snackBar.contentStyle = scale.bodyLarge.withWeight(600).withColor(white());
    t.snackBar.actionText = c.selection;
    t.snackBar.disabledActionText = c.inkSubtle;
    t.snackBar.elevation = 6;
    t.snackBar.radius = 12;
    t.snackBar.inset = 16;
    // The text is fixed to white, so the ground is what moves. An ink that already gives white
    // 4.5:1 is used as it is, while the light ink of a dark palette is shifted until it does.
    t.tooltip.background = ClinicalContrast::nearestPassing(c.ink, {white()}, ClinicalContrast::kText);
    t.tooltip.textStyle = scale.labelMedium.withColor(white());
    t.chip.background = c.surfaceSubtle;
    t.chip.disabled = c.surfaceSubtle;
    t.chip.selected = c.accentSoft;
    t.chip.secondarySelected = c.accentSoft;
    t.chip.checkmark = c.accentInk;
    t.chip.deleteIcon = c.inkMuted;
    t.chip.side = BorderSide{hairlineBoundary, 1.0};
    t.chip.labelStyle = scale.labelMedium.withColor(c.ink);
    t.chip.secondaryLabelStyle = scale.labelMedium.withColor(c.accentInk);
    t.chip.lightBrightnessHint = true;
    t.segmented.selectedBackground = c.accentSoft;
    t.segmented.background = c.surface;
    t.segmented.selectedForeground = c.accentInk;
    t.segmented.foreground = c.inkMuted;
    t.segmented.side = BorderSide{t.controlBoundary, 1.0};
    t.segmented.textStyle = scale.titleSmall;
    t.progress = ProgressTheme{c.accent, c.accentSoft, c.accentSoft, c.surface};
    t.divider = DividerTheme{c.hairline, 1.0, 24.0};
    t.menu.background = c.surface;
    t.menu.shadow = c.shadow;
    t.menu.side = BorderSide{c.hairline, 1.0};
    t.menu.itemStyle = scale.bodyLarge.withColor(c.ink);
    t.scrollbar.thumb = c.outline;
    t.scrollbar.activeThumb = c.accent;
    t.scrollbar.track = c.surfaceSubtle;
    t.scrollbar.trackBorder = c.hairline;
    return t;
}

const AppTheme& AppTheme::lightTheme()
{
    // Built on the first call and kept until the program ends, so the reference can be held and
    // the contrast searches run once. C++ makes this first initialisation safe against concurrent
    // calls.
    static const AppTheme theme = themeFor(ClinicalColors::light(), Brightness::light, false);
    return theme;
}

const AppTheme& AppTheme::darkTheme()
{
    static const AppTheme theme = themeFor(ClinicalColors::dark(), Brightness::dark, false);
    return theme;
}

const AppTheme& AppTheme::mobileDarkTheme()
{
    // Uses the same palette and brightness as darkTheme(). Only the compact flag and the text
    // styles taken from the compact scale can differ.
    static const AppTheme theme = themeFor(ClinicalColors::dark(), Brightness::dark, true);
    return theme;
}

// The search starts at the widget itself and climbs its parents, and a null context finds nothing.
// The result points into the scope, which is a child object of its root widget, so read from it at
// once instead of storing it.
const AppTheme* AppTheme::find(const QWidget* context)
{
    if (const AppThemeScope* scope = AppThemeScope::above(context))
        return &scope->theme();
    return nullptr;
}

const AppTheme& AppTheme::of(const QWidget* context)
{
    if (const AppTheme* t = find(context))
        return *t;
    // A widget that is not yet placed under a scope, or a null context, gets the light theme even
    // while the rest of the program is dark.
    return lightTheme();
}

double AppTheme::textScaleFactor(const QWidget* context)
{
    // The override is tested before the context, so it also applies to calls that have no widget.
    if (g_textScaleOverride > 0)
        return g_textScaleOverride;
    if (!context)
        return 1.0;
    // A screen at 120 dpi gives 1.25. The divisor is a double because logicalDpiY() returns an
    // int, and integer division would cut that to 1.
    return context->logicalDpiY() / 96.0;
}

void AppTheme::setTextScaleOverride(double factor)
{
    // Zero and negative factors both clear the override. No widget is told of the change, so it
    // shows only when the factor is next asked for.
    g_textScaleOverride = factor > 0 ? factor : 0.0;
}

QPalette AppTheme::palette() const
{
    const ClinicalColors& c = colors;
    QPalette p;
    // Every role is set for all three groups, so no group falls back to the default palette for
    // these roles. Just three roles differ when disabled: WindowText, Text and ButtonText.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = g == QPalette::Disabled;
        p.setColor(g, QPalette::Window, c.canvas);
        p.setColor(g, QPalette::WindowText, disabled ? disabledColor : c.ink);
        p.setColor(g, QPalette::Base, c.surface);
        p.setColor(g, QPalette::AlternateBase, c.surfaceSubtle);
        p.setColor(g, QPalette::Text, disabled ? disabledColor : c.ink);
        p.setColor(g, QPalette::PlaceholderText, c.inkSubtle);
        p.setColor(g, QPalette::Button, c.surface);
        // Buttons here are accent ink on the surface colour. QPushButton gets its accent fill from
        // the style sheet instead, so the two must be changed separately.
        p.setColor(g, QPalette::ButtonText, disabled ? disabledColor : c.accentInk);
        p.setColor(g, QPalette::BrightText, white());
        p.setColor(g, QPalette::Highlight, c.selection);
        // Selected text keeps the ink colour, so the selection colour has to be one that ink can
        // be read on. The input rule in the style sheet uses the same pair.
        p.setColor(g, QPalette::HighlightedText, c.ink);
        p.setColor(g, QPalette::Link, c.accentInk);
        p.setColor(g, QPalette::LinkVisited, c.accentInk);
        p.setColor(g, QPalette::ToolTipBase, tooltip.background);
        p.setColor(g, QPalette::ToolTipText, white());
        p.setColor(g, QPalette::Light, c.sheen);
        p.setColor(g, QPalette::Midlight, c.hairline);
        p.setColor(g, QPalette::Mid, c.outline);
        p.setColor(g, QPalette::Dark, c.shadowBase);
        p.setColor(g, QPalette::Shadow, c.shadow);
    }
    return p;
}

// Each block is a template filled by a single arg() call, so a placeholder may repeat and inserted
// text is not scanned for further ones. The order of the blocks matters: between rules of equal
// weight the later one wins, which is how the spin box's right padding overrides the general input
// padding before it.
QString AppTheme::styleSheet() const
{
    const ClinicalColors& c = colors;
    const TextTheme& tt = textTheme;
    QString s;
    // Inputs: filled surface, 12 radius outlines, focus ring 1.6 (rounded to 2 in style sheets).
    s += QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit, QAbstractSpinBox, QComboBox {"
                        " background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                        " padding: 15px 16px; selection-background-color: %4; selection-color: %2; %5 }\n")
             .arg(css(c.surface), css(c.ink), css(input.enabledSide.color), css(c.selection), fontCss(tt.bodyLarge));
    s += QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QAbstractSpinBox:focus,"
                        " QComboBox:focus { border: 2px solid %1; }\n")
             .arg(css(c.focusRing));
    // No background is given, so a disabled input keeps the surface fill of the general rule.
    s += QStringLiteral("QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QAbstractSpinBox:disabled,"
                        " QComboBox:disabled { color: %1; border: 1px solid %2; }\n")
             .arg(css(disabledColor), css(c.hairline));
    // A spin box's arrows (the booked-time picker): a column of two 32-wide targets inside the
    // box's right end, clear of the rounded corners, with the text kept off them. Left to the
    // style, they are squeezed into the corner of the padded box.
    s += QStringLiteral("QAbstractSpinBox { padding-right: 44px; }\n"
                        "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 32px; height: 20px;"
                        " position: relative; right: 10px; }\n"
                        "QAbstractSpinBox::up-button { subcontrol-position: top right; top: 6px; }\n"
                        "QAbstractSpinBox::down-button { subcontrol-position: bottom right; top: -6px; }\n");
    s += QStringLiteral("QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
                        " selection-background-color: %4; selection-color: %5; padding: 8px 0px; }\n")
             .arg(css(c.surface), css(c.ink), css(c.hairline), css(c.accentSoft), css(c.accentInk));
    // Standard push buttons take the filled-button style.
    s += QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                        " padding: 12px 20px; min-height: 24px; min-width: 24px; %3 }\n")
             .arg(css(c.accent), css(c.onAccent), fontCss(tt.titleSmall));
    // A style sheet rule has one background and no overlay on top, so the 28% hover layer of
    // buttonStyle() is mixed into a solid colour in advance: a channel at 0 moving towards 200
    // ends at 56. The selection colour is made opaque first, so that the fill takes on no
    // transparency from it.
    s += QStringLiteral("QPushButton:hover, QPushButton:focus { background: %1; }\n")
             .arg(css(ClinicalColors::lerpColor(c.accent, ClinicalColors::withOpacity(c.selection, 1.0), 0.28)));
    // This has to follow the hover rule. A pressed button usually matches both, they weigh the
    // same, and the later one wins. The mix stands for the 16% white overlay: a channel at 100
    // ends near 125.
    s += QStringLiteral("QPushButton:pressed { background: %1; }\n")
             .arg(css(ClinicalColors::lerpColor(c.accent, white(), 0.16)));
    s += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n").arg(css(c.hairline), css(c.inkSubtle));
    // Takes the contrast-corrected ground from the tooltip theme, not the raw ink, because the
    // text is always white.
    s += QStringLiteral("QToolTip { background: %1; color: %2; border: none; border-radius: 12px; padding: 8px 12px; %3 }\n")
             .arg(css(tooltip.background), css(white()), fontCss(tt.labelMedium));
    s += QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 8px 0px; %4 }\n")
             .arg(css(c.surface), css(c.ink), css(c.hairline), fontCss(tt.bodyLarge));
    s += QStringLiteral("QMenu::item { padding: 8px 16px; } QMenu::item:selected { background: %1; color: %2; }\n")
             .arg(css(c.accentSoft), css(c.accentInk));
    // Zero-sized line controls remove the arrow buttons, and empty page areas let the track's own
    // colour show. The 48px minimum keeps the handle large enough to grab when the content is very
    // long.
    s += QStringLiteral("QScrollBar:vertical { width: 8px; background: %1; border-left: 1px solid %2; margin: 0; }\n"
                        "QScrollBar:horizontal { height: 8px; background: %1; border-top: 1px solid %2; margin: 0; }\n"
                        "QScrollBar::handle { background: %3; border-radius: 4px; }\n"
                        "QScrollBar::handle:vertical { min-height: 48px; } QScrollBar::handle:horizontal { min-width: 48px; }\n"
                        "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %4; }\n"
                        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
                        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
             .arg(css(c.surfaceSubtle), css(c.hairline), css(c.outline), css(c.accent));
    // The minimum height makes the whole row a 48px target, while the indicator drawn in it stays
    // at 18px.
    s += QStringLiteral("QCheckBox, QRadioButton { color: %1; spacing: 12px; min-height: 48px; %2 }\n")
             .arg(css(c.ink), fontCss(tt.bodyLarge));
    // The dot of a checked radio button is drawn by the gradient alone. The accent holds from the
    // centre to half the radius and is gone by 0.51, which gives a crisp edge, so the last two
    // stops have to move together.
    s += QStringLiteral("QCheckBox::indicator { width: 18px; height: 18px; border: 1px solid %1; border-radius: 4px; background: %2; }\n"
                        "QCheckBox::indicator:checked { background: %3; border-color: %3; }\n"
                        "QRadioButton::indicator { width: 18px; height: 18px; border: 2px solid %1; border-radius: 9px; background: transparent; }\n"
                        "QRadioButton::indicator:checked { border-color: %3; background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 %3, stop:0.5 %3, stop:0.51 transparent); }\n")
             .arg(css(controlBoundary), css(c.surface), css(c.accent));
    // Each tab draws its own piece of the bottom line, so the selected tab can thicken and colour
    // its piece alone.
    s += QStringLiteral("QTabBar::tab { color: %1; padding: 12px 16px; border: none; border-bottom: 1px solid %2; background: transparent; %3 }\n"
                        "QTabBar::tab:selected { color: %4; border-bottom: 2px solid %5; }\n")
             .arg(css(c.inkMuted), css(c.hairline), fontCss(tt.titleSmall), css(c.accentInk), css(c.accent));
    s += QStringLiteral("QTableView, QTreeView, QListView { background: %1; color: %2; border: 1px solid %3; border-radius: 18px;"
                        " gridline-color: %3; selection-background-color: %4; selection-color: %5; %6 }\n")
             .arg(css(c.surface), css(c.ink), css(c.hairline), css(c.accentSoft), css(c.accentInk), fontCss(tt.bodyLarge));
    s += QStringLiteral("QHeaderView::section { background: %1; color: %2; border: none; border-bottom: 1px solid %3;"
                        " min-height: 52px; padding: 0px 12px; %4 }\n")
             .arg(css(c.surfaceSubtle), css(c.inkMuted), css(c.hairline), fontCss(tt.labelMedium));
    // The radius is half of the 4px height, which rounds the ends fully, so change the two
    // together.
    s += QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; max-height: 4px; text-align: center; }\n"
                        "QProgressBar::chunk { background: %2; border-radius: 2px; }\n")
             .arg(css(c.accentSoft), css(c.accent));
    // The calendar is made of ordinary child widgets, so the first rule paints them all and the
    // later ones pick out parts. The alternate colour equals the background, which avoids striped
    // rows. The navigation bar is matched by the object name Qt gives it, and that rule outranks
    // the first because an id weighs more than type names.
    s += QStringLiteral("QCalendarWidget QWidget { background: %1; color: %2; alternate-background-color: %1; }\n"
                        "QCalendarWidget QWidget#qt_calendar_navigationbar { background: %3; }\n"
                        "QCalendarWidget QAbstractItemView:enabled { color: %2; selection-background-color: %4; selection-color: white; }\n"
                        "QCalendarWidget QAbstractItemView:disabled { color: %5; }\n")
             .arg(css(c.surface), css(c.ink), css(c.accentSoft), css(c.accent), css(c.inkSubtle));
    return s;
}
