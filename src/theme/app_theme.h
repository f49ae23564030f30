#pragma once

#include "theme/clinical_colors.h"
#include "theme/color_scheme.h"
#include "theme/component_themes.h"
#include "theme/text_theme.h"

#include <QPalette>
#include <QString>

class QWidget;

// The complete theme of the UI for one palette: colour scheme, type scale and the settings
// of every standard control the application shows. A value built once per palette; the
// design-system components read the palette and the text styles from it, and the standard
// Qt controls are styled through `palette()` and `styleSheet()`.
class AppTheme {
public:
    enum class Brightness { light, dark };

    ClinicalColors colors;
    Brightness brightness = Brightness::light;
    bool compact = false;
    ColorScheme colorScheme;
    TextTheme textTheme;          // body and display colour ink
    TextTheme primaryTextTheme;   // white, for text on the accent

    QColor scaffoldBackground;
    QColor canvasColor;
    QColor cardColor;
    QColor dividerColor;
    QColor disabledColor;
    QColor shadowColor;
    QColor hoverColor;
    QColor focusColor;
    QColor highlightColor;
    double iconSize = 22.0;
    QColor iconColor;
    QColor primaryIconColor;
    double minimumInteractiveSize = 48.0;

    ButtonStyle filledButton;
    ButtonStyle elevatedButton;
    ButtonStyle outlinedButton;
    ButtonStyle textButton;
    ButtonStyle destructiveButton; // ClinicalButton's destructive variant
    // The colour of enabled control boundaries (inputs, outlined buttons, segments, chips):
    // the palette's line colour moved just far enough to stand 3:1 against the grounds
    // controls sit on.
    QColor controlBoundary;
    InputDecorationTheme input;
    CardTheme card;
    DialogTheme dialog;
    BottomSheetTheme bottomSheet;
    SnackBarTheme snackBar;
    TooltipTheme tooltip;
    ChipTheme chip;
    SegmentedTheme segmented;
    ProgressTheme progress;
    DividerTheme divider;
    MenuTheme menu;
    ScrollbarTheme scrollbar;
    QColor cursorColor;
    QColor selectionColor;

    static AppTheme themeFor(const ClinicalColors& colors, Brightness brightness = Brightness::light,
                             bool compact = false);
    static const AppTheme& lightTheme();
    static const AppTheme& darkTheme();
    static const AppTheme& mobileDarkTheme();

    // The common style of filled, elevated and outlined buttons; `colors` supplies the
    // selection colour of the hover and focus overlay.
    static ButtonStyle buttonStyle(const QColor& background, const QColor& disabledBackground,
                                   const QColor& disabledForeground, const QColor& foreground,
                                   const ClinicalColors& colors);

    bool isDark() const { return brightness == Brightness::dark; }

    // The theme installed above `context` (see AppThemeScope), or null when none is.
    static const AppTheme* find(const QWidget* context);
    // The theme above `context`, else the light theme.
    static const AppTheme& of(const QWidget* context);

    // The user's text scale: the screen's logical dpi over the reference 96 dpi (Qt scales
    // fonts by it), unless a test or the settings fixed it with `setTextScaleOverride`.
    static double textScaleFactor(const QWidget* context);
    static void setTextScaleOverride(double factor); // 0 clears the override

    QPalette palette() const;
    QString styleSheet() const;
};
