#pragma once

#include "theme/text_style.h"

// The fifteen slots of the type scale. Slots that share a row of values in the scale hold
// equal styles (display small and headline large, for example).
struct TextTheme {
    TextStyle displayLarge;
    TextStyle displayMedium;
    TextStyle displaySmall;
    TextStyle headlineLarge;
    TextStyle headlineMedium;
    TextStyle headlineSmall;
    TextStyle titleLarge;
    TextStyle titleMedium;
    TextStyle titleSmall;
    TextStyle bodyLarge;
    TextStyle bodyMedium;
    TextStyle bodySmall;
    TextStyle labelLarge;
    TextStyle labelMedium;
    TextStyle labelSmall;

    // Colours the body slots and the display slots (the way the toolkit applies the body and
    // display colours of a theme).
    TextTheme apply(const QColor& bodyColor, const QColor& displayColor) const;

    bool operator==(const TextTheme&) const = default;
};
