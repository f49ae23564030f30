#pragma once

#include "theme/text_theme.h"

// The type scale: every style in "Manrope" with "Noto Sans Devanagari" as its fallback, so
// Hindi in any style is shaped in the Devanagari face.
class AppTypography {
public:
    static TextTheme textThemeFor(bool compact);
    // A copy of `style` whose features are its own followed by "tnum" = 1 (appended even
    // when one is already present).
    static TextStyle tabular(const TextStyle& style);
    // The metadata caption (12, 500, +0.3, 1.4), outside the scale.
    static TextStyle caption();
    // The family and fallback every style of the scale carries.
    static TextStyle base();
};
