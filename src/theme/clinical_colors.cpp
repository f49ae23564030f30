/*
 * Expands one field table into the dark palette, the light palette, the blend between them and the
 * equality test, so a colour added to the table joins all four. glowOpacity is not in the table,
 * and each of those places handles it by hand. A blend first turns the raw time into two progress
 * values, then moves each colour by the one its table row names.
 */
#include "theme/clinical_colors.h"

#include "theme/app_theme.h"

#include <algorithm>
#include <cmath>

namespace {

ClinicalColors makeDark()
{
    ClinicalColors c;
// fromRgba reads 0xAARRGGBB and keeps the alpha byte, which the translucent entries need: the dark
// scrim 0x8C03040F gets alpha 140.
#define HALVYRA_DARK(name, dark, light, progress) c.name = QColor::fromRgba(dark);
    HALVYRA_CLINICAL_COLOR_FIELDS(HALVYRA_DARK)
#undef HALVYRA_DARK
    c.glowOpacity = 0.18;
    return c;
}

ClinicalColors makeLight()
{
    ClinicalColors c;
#define HALVYRA_LIGHT(name, dark, light, progress) c.name = QColor::fromRgba(light);
    HALVYRA_CLINICAL_COLOR_FIELDS(HALVYRA_LIGHT)
#undef HALVYRA_LIGHT
    c.glowOpacity = 0.12;
    return c;
}

double clamp01(double v)
{
    return std::clamp(v, 0.0, 1.0);
}

} // namespace

const ClinicalColors& ClinicalColors::dark()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const ClinicalColors palette = makeDark();
    return palette;
}

const ClinicalColors& ClinicalColors::light()
{
    static const ClinicalColors palette = makeLight();
    return palette;
}

ClinicalColors ClinicalColors::of(const QWidget* context)
{
    if (const AppTheme* theme = AppTheme::find(context))
        return theme->colors;
    return light();
}

double ClinicalColors::surfaceProgress(double t)
{
    // The negated test also sends NaN to 0. Between the ends, t = 0.3 gives 0.3 / 0.6 = 0.5.
    if (!(t > 0.0))
        return 0.0;
    if (t < 0.6)
        return clamp01(t / 0.6);
    return 1.0;
}

double ClinicalColors::inkProgress(double t)
{
    // Inks wait until t passes 0.3; t = 0.65 then gives 0.35 / 0.7 = 0.5.
    if (!(t > 0.3))
        return 0.0;
    if (t < 1.0)
        return clamp01((t - 0.3) / 0.7);
    return 1.0;
}

QColor ClinicalColors::lerpColor(const QColor& a, const QColor& b, double t)
{
    const auto channel = [t](int x, int y) {
        // The clamp matters when a caller passes t outside 0..1. For red going from 7 to 251 at t
        // = 0.5, the result is 7 + 122 = 129.
        return std::clamp(static_cast<int>(std::lround(x + (y - x) * t)), 0, 255);
    };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

QColor ClinicalColors::withOpacity(const QColor& color, double opacity)
{
    QColor c = color;
    c.setAlphaF(static_cast<float>(clamp01(opacity)));
    return c;
}

ClinicalColors ClinicalColors::lerp(const ClinicalColors& other, double t) const
{
    const double s = surfaceProgress(t);
    const double i = inkProgress(t);
    ClinicalColors out;
#define HALVYRA_LERP(name, dark, light, progress) out.name = lerpColor(name, other.name, progress);
    // The table's last column expands to the bare names S and I, so both constants must carry
    // these names and stand before the expansion.
    const double S = s;
    const double I = i;
    HALVYRA_CLINICAL_COLOR_FIELDS(HALVYRA_LERP)
#undef HALVYRA_LERP
    out.glowOpacity = glowOpacity + (other.glowOpacity - glowOpacity) * s;
    return out;
}

ClinicalColors ClinicalColors::lerp(const ClinicalColors* other, double t) const
{
    if (!other)
        return *this;
    return lerp(*other, t);
}

bool ClinicalColors::operator==(const ClinicalColors& other) const
{
// Colours are compared as 8-bit ARGB, so differences lost in that rounding count as equal, whereas
// glowOpacity must match exactly.
#define HALVYRA_EQ(name, dark, light, progress)                                                        \
    if (name.rgba() != other.name.rgba())                                                              \
        return false;
    HALVYRA_CLINICAL_COLOR_FIELDS(HALVYRA_EQ)
#undef HALVYRA_EQ
    return glowOpacity == other.glowOpacity;
}
