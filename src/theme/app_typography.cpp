/*
 * Builds the type scale from one base style, then colours it in a separate pass. The helper below
 * takes the families from AppTypography::base and sets the metrics, textThemeFor arranges the
 * results into slots, and TextTheme::apply returns a coloured copy. The scale itself sets no
 * colours, so one scale can serve both palettes.
 */
#include "theme/app_typography.h"

#include "theme/app_fonts.h"

namespace {

TextStyle style(double size, int weight, std::optional<double> letterSpacing, double height, bool tnum = false)
{
    TextStyle s = AppTypography::base();
    s.size = size;
    s.weight = weight;
    s.letterSpacing = letterSpacing;
    s.height = height;
    // base() adds no features, so "tnum" appears at most once here; passing displayLarge through
    // tabular() gives it a second entry.
    if (tnum)
        s.features.append(FontFeature{QStringLiteral("tnum"), 1});
    return s;
}

} // namespace

TextStyle AppTypography::base()
{
    TextStyle s;
    s.family = AppFonts::latinFamily();
    s.fallbackFamilies = QStringList{AppFonts::devanagariFamily()};
    return s;
}

TextTheme AppTypography::textThemeFor(bool compact)
{
    TextTheme t;
    t.displayLarge = style(compact ? 48 : 64, 300, -1.5, 1.0, true);
    t.displayMedium = style(compact ? 36 : 44, 300, -0.5, 1.0, true);
    t.displaySmall = style(compact ? 22 : 24, 700, -0.4, 1.25);
    // Slots that share a style are value copies, so the source slot must be assigned first, and a
    // later edit to it does not carry over.
    t.headlineLarge = t.displaySmall;
    t.headlineMedium = style(20, 600, -0.3, 1.3);
    t.headlineSmall = style(16, 600, -0.2, 1.4);
    t.titleLarge = t.headlineMedium;
    t.titleMedium = t.headlineSmall;
    t.titleSmall = style(15, 600, std::nullopt, 1.6);
    t.bodyLarge = style(15, 400, std::nullopt, 1.6);
    t.bodyMedium = t.bodyLarge;
    t.bodySmall = style(13.5, 500, std::nullopt, 1.45, true);
    t.labelLarge = t.titleSmall;
    t.labelMedium = style(12.5, 600, std::nullopt, 1.3);
    t.labelSmall = style(12, 600, 0.6, 1.3);
    return t;
}

TextStyle AppTypography::tabular(const TextStyle& s)
{
    TextStyle out = s;
    out.features.append(FontFeature{QStringLiteral("tnum"), 1});
    return out;
}

TextStyle AppTypography::caption()
{
    return style(12, 500, 0.3, 1.4);
}

TextTheme TextTheme::apply(const QColor& bodyColor, const QColor& displayColor) const
{
    TextTheme t = *this;
    // The pointers refer to the local copy, so the theme being read stays unchanged. displaySmall
    // takes the display colour, while headlineLarge, its twin in the scale, takes the body colour.
    for (TextStyle* s : {&t.displayLarge, &t.displayMedium, &t.displaySmall})
        s->color = displayColor;
    for (TextStyle* s : {&t.headlineLarge, &t.headlineMedium, &t.headlineSmall, &t.titleLarge, &t.titleMedium,
                         &t.titleSmall, &t.bodyLarge, &t.bodyMedium, &t.bodySmall, &t.labelLarge, &t.labelMedium,
                         &t.labelSmall})
        s->color = bodyColor;
    return t;
}
