#pragma once

#include <QColor>
#include <QList>

// Contrast between colours as staff's eyes meet it: WCAG relative luminance and contrast
// ratio, and the nearest colour that reaches a ratio, for the few palette pairings that
// would fall short (text below 4.5:1, control boundaries below 3:1).
class ClinicalContrast {
public:
    static constexpr double kText = 4.5;
    static constexpr double kBoundary = 3.0;

    // Relative luminance of the colour's opaque sRGB value (alpha ignored).
    static double luminance(const QColor& color);
    static double ratio(const QColor& a, const QColor& b);
    // `color` when it reaches `minimum` against every ground; otherwise the colour of the same
    // Oklab hue and chroma whose lightness moves least (away from the grounds) to reach it,
    // rounded to 8-bit channels that still reach it. Alpha is kept.
    static QColor nearestPassing(const QColor& color, const QList<QColor>& grounds, double minimum);
};
