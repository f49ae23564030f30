/*
 * Assigns one of nine fixed colour families to an id and derives dark-theme colours from a
 * family's accent. familyFor trims the id, hashes it with fnv1a and uses the remainder as a table
 * index, so an id keeps its family from run to run. oklchRole decodes sRGB to linear light, moves
 * to Oklab, applies a new lightness and chroma at the same hue, and converts back.
 */
#include "theme/patient_hues.h"

#include "runtime/text_utils.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

const std::array<PatientHueFamily, PatientHues::familyCount>& families()
{
    // Order matters: familyFor picks by position, so reordering or inserting entries would move
    // existing ids to other colours. The literals are 0xAARRGGBB.
    static const std::array<PatientHueFamily, PatientHues::familyCount> all = {{
        {QStringLiteral("kingfisher"), QColor::fromRgba(0xFFF1F5FF), QColor::fromRgba(0xFF9DB8FF), QColor::fromRgba(0xFF2644B8), QColor::fromRgba(0xFF446AF3)},
        {QStringLiteral("sapphire"), QColor::fromRgba(0xFFF0F6FF), QColor::fromRgba(0xFF92BCFF), QColor::fromRgba(0xFF063884), QColor::fromRgba(0xFF3B82F6)},
        {QStringLiteral("sky"), QColor::fromRgba(0xFFEBF7FF), QColor::fromRgba(0xFF80C4EE), QColor::fromRgba(0xFF094159), QColor::fromRgba(0xFF0EA5E9)},
        {QStringLiteral("jacaranda"), QColor::fromRgba(0xFFF7F2FF), QColor::fromRgba(0xFFCDA5FF), QColor::fromRgba(0xFF611F9F), QColor::fromRgba(0xFFA855F7)},
        {QStringLiteral("rose"), QColor::fromRgba(0xFFFFF3F5), QColor::fromRgba(0xFFFF999D), QColor::fromRgba(0xFF8E1B4A), QColor::fromRgba(0xFFE11D48)},
        {QStringLiteral("terracotta"), QColor::fromRgba(0xFFFFF2ED), QColor::fromRgba(0xFFFCA07D), QColor::fromRgba(0xFF772E08), QColor::fromRgba(0xFFEA580C)},
        {QStringLiteral("marigold"), QColor::fromRgba(0xFFFFF2EA), QColor::fromRgba(0xFFEAAB7B), QColor::fromRgba(0xFF804300), QColor::fromRgba(0xFFD97706)},
        {QStringLiteral("haldi"), QColor::fromRgba(0xFFFFF3E3), QColor::fromRgba(0xFFDBB379), QColor::fromRgba(0xFF734D01), QColor::fromRgba(0xFFCA8A04)},
        {QStringLiteral("sage"), QColor::fromRgba(0xFFDFFEEE), QColor::fromRgba(0xFF8BCBAC), QColor::fromRgba(0xFF03533F), QColor::fromRgba(0xFF059669)},
    }};
    return all;
}

// Converts an sRGB channel to linear light, with a straight segment near black: 10 of 255 is
// 0.0392, which gives 0.0392 / 12.92 = 0.0030.
double decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Inverse of decode. Negative input takes the straight branch, so pow never gets a negative base.
double encode(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

struct Lab {
    double l, a, b;
};
struct Rgb {
    double r, g, b;
};

Lab toOklab(const Rgb& lin)
{
    const double l = 0.4122214708 * lin.r + 0.5363325363 * lin.g + 0.0514459929 * lin.b;
    const double m = 0.2119034982 * lin.r + 0.6806995451 * lin.g + 0.1073969566 * lin.b;
    const double s = 0.0883024619 * lin.r + 0.2817188376 * lin.g + 0.6299787005 * lin.b;
    const double l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s); // cbrt keeps the sign
    return {0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_,
            1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_,
            0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_};
}

Rgb toLinear(const Lab& lab)
{
    const double l_ = lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b;
    const double m_ = lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b;
    const double s_ = lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b;
    const double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool inGamut(const Rgb& c)
{
    // The slack absorbs rounding in the matrices, which could otherwise reject a colour on the
    // gamut's edge; 1.0003 passes here and is clamped later.
    const auto ok = [](double v) { return v >= -0.0005 && v <= 1.0005; };
    return ok(c.r) && ok(c.g) && ok(c.b);
}

} // namespace

QColor PatientHueFamily::oklchRole(const QColor& colour, double chromaScale, double lightness)
{
    const Rgb lin{decode(colour.red() / 255.0), decode(colour.green() / 255.0), decode(colour.blue() / 255.0)};
    const Lab lab = toOklab(lin);
    // For a grey the angle carries no meaning, but its chroma is close to zero, so the hue hardly
    // affects the result.
    const double h = std::atan2(lab.b, lab.a);
    const double chroma = std::sqrt(lab.a * lab.a + lab.b * lab.b) * chromaScale;
    const auto at = [&](double c) { return toLinear({lightness, c * std::cos(h), c * std::sin(h)}); };
    double result = chroma;
    if (!inGamut(at(chroma))) {
        // Chroma 0 is a grey, which fits for a lightness from 0 to 1, so low begins on the fitting
        // side and high on the failing one. 24 halvings narrow the gap to chroma / 16777216.
        double low = 0, high = chroma;
        for (int i = 0; i < 24; ++i) {
            const double mid = (low + high) / 2;
            if (inGamut(at(mid)))
                low = mid;
            else
                high = mid;
        }
        // low is the largest chroma found to fit, whereas the last midpoint may have failed.
        result = low;
    }
    const Rgb out = at(result);
    const auto channel = [](double v) { return std::clamp(encode(v), 0.0, 1.0); };
    return QColor::fromRgbF(static_cast<float>(channel(out.r)), static_cast<float>(channel(out.g)), static_cast<float>(channel(out.b)), 1.0f);
}

QColor PatientHueFamily::darkGround() const { return oklchRole(accent, 0.45, 0.32); }
QColor PatientHueFamily::darkInk() const { return oklchRole(accent, 0.55, 0.82); }

std::uint32_t PatientHues::fnv1a(QStringView text)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (const QChar unit : text) {
        hash ^= unit.unicode();
        // Unsigned multiplication wraps modulo 2^32, which the hash relies on.
        hash *= 0x01000193u;
    }
    return hash;
}

// at() checks the range: an index of 9 throws std::out_of_range, and so does -1, which becomes a
// huge size_t.
const PatientHueFamily& PatientHues::familyAt(int index) { return families().at(static_cast<std::size_t>(index)); }

const PatientHueFamily& PatientHues::familyFor(const QString& id)
{
    const QString trimmed = TextUtils::trim(id);
    // A blank id skips the hash and gets the first family.
    if (trimmed.isEmpty())
        return families()[0];
    // Both operands are unsigned here, so the index stays within 0 to 8; a hash of 2166136261
    // leaves 7.
    return families()[fnv1a(trimmed) % familyCount];
}
