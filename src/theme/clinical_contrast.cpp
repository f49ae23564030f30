/*
 * Measures contrast from relative luminance and searches for a nearby colour that reaches a wanted
 * ratio. The search converts the colour to Oklab, changes only its lightness in small steps,
 * converts each step back to 8-bit sRGB and tests that result against every ground. Working in
 * Oklab lets lightness move while the hue is held.
 */
#include "theme/clinical_contrast.h"

#include <algorithm>
#include <cmath>

namespace {

double toLinear(double c)
{
    // The sRGB decoding curve: linear near black, a power curve above. Channels must be in 0..1,
    // as redF() and its siblings deliver them.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double toGamma(double c)
{
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

struct Oklab {
    double l = 0;
    double a = 0;
    double b = 0;
};

Oklab toOklab(const QColor& color)
{
    const double r = toLinear(color.redF());
    const double g = toLinear(color.greenF());
    const double b = toLinear(color.blueF());
    // Linear RGB is mixed into three cone-like responses, whose cube roots are then combined into
    // lightness and the two colour axes.
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return Oklab{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
                 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
                 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// The sRGB colour of `c`, its chroma reduced until it fits the gamut.
QColor fromOklab(Oklab c, int alpha)
{
    // Each round that misses the gamut shrinks a and b by 5 %, which keeps lightness and hue. The
    // 64th attempt is accepted and clamped whatever its values, with about 4 % of the chroma left,
    // so the search for a fit is bounded.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const double l = std::pow(c.l + 0.3963377774 * c.a + 0.2158037573 * c.b, 3);
        const double m = std::pow(c.l - 0.1055613458 * c.a - 0.0638541728 * c.b, 3);
        const double s = std::pow(c.l - 0.0894841775 * c.a - 1.2914855480 * c.b, 3);
        const double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
        const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
        const double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
        // Tolerates the small overshoot that floating-point matrix work gives colours on the
        // gamut's edge; the clamp below removes it.
        const double eps = 1e-4;
        if ((r >= -eps && r <= 1 + eps && g >= -eps && g <= 1 + eps && b >= -eps && b <= 1 + eps) || attempt == 63) {
            const auto channel = [](double v) { return static_cast<int>(std::lround(std::clamp(toGamma(std::clamp(v, 0.0, 1.0)), 0.0, 1.0) * 255)); };
            return QColor(channel(r), channel(g), channel(b), alpha);
        }
        c.a *= 0.95;
        c.b *= 0.95;
    }
    return QColor();
}

bool passes(const QColor& color, const QList<QColor>& grounds, double minimum)
{
    return std::all_of(grounds.begin(), grounds.end(),
                       [&](const QColor& g) { return ClinicalContrast::ratio(color, g) >= minimum; });
}

} // namespace

double ClinicalContrast::luminance(const QColor& color)
{
    return 0.2126 * toLinear(color.redF()) + 0.7152 * toLinear(color.greenF()) + 0.0722 * toLinear(color.blueF());
}

double ClinicalContrast::ratio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so argument order does not matter and the result is at least
    // 1. White on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ClinicalContrast::nearestPassing(const QColor& color, const QList<QColor>& grounds, double minimum)
{
    // Returning early for an empty list also keeps the mean below from dividing by zero.
    if (grounds.isEmpty() || passes(color, grounds, minimum))
        return color;
    const Oklab start = toOklab(color);
    // Move away from the grounds: lighter when the colour is lighter than their mean, else darker;
    // try the other way only when that one cannot reach the ratio.
    double mean = 0;
    for (const QColor& g : grounds)
        mean += luminance(g);
    mean /= grounds.size();
    const double first = luminance(color) >= mean ? 1.0 : -1.0;
    for (const double direction : {first, -first}) {
        for (int step = 1; step <= 1000; ++step) {
            Oklab c = start;
            // Computed from the start each time, so rounding errors do not add up over the steps.
            c.l = start.l + direction * step * 0.001;
            if (c.l < 0 || c.l > 1)
                break;
            const QColor candidate = fromOklab(c, color.alpha());
            // Tests the rounded colour, not the exact Oklab one, because rounding to 8 bits can
            // push a borderline ratio below the minimum.
            if (passes(candidate, grounds, minimum))
                return candidate;
        }
    }
    // Neither direction reached the ratio, so the caller gets the original colour back.
    return color;
}
