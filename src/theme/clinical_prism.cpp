/*
 * Picks three gradient colours by the brightness of the theme above a widget and spreads them
 * along a rectangle's diagonal. The context variants look up the theme and defer to the plain
 * dark/light ones. In dark themes the signature and focus-grade colours are the same; only the
 * light sets differ.
 */
#include "theme/clinical_prism.h"

#include "theme/app_theme.h"

#include <algorithm>

QList<QColor> ClinicalPrism::stopsFor(bool dark)
{
    if (dark)
        return {QColor::fromRgba(0xFF818CF8), QColor::fromRgba(0xFFE879F9), QColor::fromRgba(0xFFFBBF24)};
    return {QColor::fromRgba(0xFF4338CA), QColor::fromRgba(0xFFA21CAF), QColor::fromRgba(0xFFD97706)};
}

QList<QColor> ClinicalPrism::focusGradeStopsFor(bool dark)
{
    if (dark)
        return {QColor::fromRgba(0xFF818CF8), QColor::fromRgba(0xFFE879F9), QColor::fromRgba(0xFFFBBF24)};
    return {QColor::fromRgba(0xFF3730A3), QColor::fromRgba(0xFF86198F), QColor::fromRgba(0xFFB45309)};
}

QList<QColor> ClinicalPrism::stopsOf(const QWidget* context)
{
    return stopsFor(AppTheme::of(context).colorScheme.dark);
}

QList<QColor> ClinicalPrism::focusGradeStopsOf(const QWidget* context)
{
    return focusGradeStopsFor(AppTheme::of(context).colorScheme.dark);
}

QLinearGradient ClinicalPrism::diagonal(const QList<QColor>& stops, const QRectF& rect, double opacity)
{
    // The end points are the rectangle's own coordinates, so a gradient fits only the rectangle it
    // was built for.
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    const double positions[] = {0.0, 0.55, 1.0};
    // Keeps the index within the three positions: extra colours are ignored, and fewer leave the
    // later positions unset.
    const qsizetype n = std::min<qsizetype>(stops.size(), 3);
    for (qsizetype i = 0; i < n; ++i) {
        QColor c = stops[i];
        // Scales the colour's own alpha: 0.5 at opacity 0.5 becomes 0.25.
        c.setAlphaF(static_cast<float>(std::clamp(c.alphaF() * opacity, 0.0, 1.0)));
        g.setColorAt(positions[i], c);
    }
    return g;
}

QLinearGradient ClinicalPrism::signature(const QWidget* context, const QRectF& rect, double opacity)
{
    return diagonal(stopsOf(context), rect, opacity);
}
