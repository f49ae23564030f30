#include "theme/text_style.h"

#include "theme/app_fonts.h"

#include <algorithm>

TextStyle TextStyle::withColor(const QColor& c) const
{
    TextStyle s = *this;
    s.color = c;
    return s;
}

TextStyle TextStyle::withWeight(int w) const
{
    TextStyle s = *this;
    s.weight = w;
    return s;
}

TextStyle TextStyle::withSize(double v) const
{
    TextStyle s = *this;
    s.size = v;
    return s;
}

TextStyle TextStyle::merged(const TextStyle& over) const
{
    TextStyle s = *this;
    if (over.family) {
        s.family = over.family;
        s.fallbackFamilies = over.fallbackFamilies;
    } else if (!over.fallbackFamilies.isEmpty()) {
        s.fallbackFamilies = over.fallbackFamilies;
    }
    if (over.size)
        s.size = over.size;
    if (over.weight)
        s.weight = over.weight;
    if (over.letterSpacing)
        s.letterSpacing = over.letterSpacing;
    if (over.height)
        s.height = over.height;
    if (!over.features.isEmpty())
        s.features = over.features;
    if (!over.variations.isEmpty())
        s.variations = over.variations;
    if (over.color)
        s.color = over.color;
    return s;
}

bool TextStyle::hasFeature(const QString& tag) const
{
    for (const FontFeature& f : features) {
        if (f.tag == tag && f.value != 0)
            return true;
    }
    return false;
}

QFont TextStyle::font() const
{
    AppFonts::ensureLoaded();
    QFont f;
    QStringList families;
    const bool tabularFigures = hasFeature(QStringLiteral("tnum"));
    const auto add = [&](const QString& name) {
        if (families.contains(name))
            return;
        // Tabular figures: Qt 6.4 cannot switch "tnum" on, so Manrope is preceded by its
        // derived twin whose figures are the tabular forms (every other glyph is the same).
        if (tabularFigures && name == AppFonts::latinFamily())
            families << AppFonts::tabularFamily();
        families << name;
    };
    add(family.value_or(AppFonts::latinFamily()));
    for (const QString& fb : fallbackFamilies)
        add(fb);
    f.setFamilies(families);
    // Logical pixels at the reference 96 dpi: a desktop that scales its text raises the
    // logical dpi, and the text grows with it as the user asked.
    f.setPointSizeF(sizeOr(14.0) * 72.0 / 96.0);
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight.value_or(400), 1, 1000)));
    if (letterSpacing)
        f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
    f.setKerning(true);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}
