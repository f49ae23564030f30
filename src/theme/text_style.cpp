#include "theme/text_style.h"

#include "theme/app_fonts.h"

#include <QGuiApplication>

#include <algorithm>
#include <vector>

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

namespace {

QFont fontFor(const TextStyle& style)
{
    QFont f;
    QStringList families;
    const bool tabularFigures = style.hasFeature(QStringLiteral("tnum"));
    const auto add = [&](const QString& name) {
        if (families.contains(name))
            return;
        // Tabular figures: Qt 6.4 cannot switch "tnum" on, so Manrope is preceded by its
        // derived twin whose figures are the tabular forms (every other glyph is the same).
        if (tabularFigures && name == AppFonts::latinFamily())
            families << AppFonts::tabularFamily();
        families << name;
    };
    add(style.family.value_or(AppFonts::latinFamily()));
    for (const QString& fb : style.fallbackFamilies)
        add(fb);
    f.setFamilies(families);
    // Logical pixels at the reference 96 dpi: a desktop that scales its text raises the
    // logical dpi, and the text grows with it as the user asked.
    f.setPointSizeF(style.sizeOr(14.0) * 72.0 / 96.0);
    f.setWeight(static_cast<QFont::Weight>(std::clamp(style.weight.value_or(400), 1, 1000)));
    if (style.letterSpacing)
        f.setLetterSpacing(QFont::AbsoluteSpacing, *style.letterSpacing);
    f.setKerning(true);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

}  // namespace

QFont TextStyle::font() const
{
    AppFonts::ensureLoaded();
    // A screen asks for the same few styles over and over (every card of a list, every label
    // of a form): the fonts made last are kept, per thread, with the application font they
    // were made under, so a font keeps the face Qt resolved for it instead of resolving it
    // again. The colour plays no part in the font.
    struct Kept {
        TextStyle style;
        QFont font;
    };
    thread_local std::vector<Kept> kept;
    thread_local QFont keptUnder;
    constexpr size_t kKept = 24;
    const QFont under = QGuiApplication::font();
    if (!(under == keptUnder)) {
        kept.clear();
        keptUnder = under;
    }
    const auto same = [this](const TextStyle& other) {
        return family == other.family && size == other.size && weight == other.weight && letterSpacing == other.letterSpacing
               && fallbackFamilies == other.fallbackFamilies && features == other.features;
    };
    for (size_t i = 0; i < kept.size(); ++i) {
        if (same(kept[i].style)) {
            if (i > 0)
                std::rotate(kept.begin(), kept.begin() + qsizetype(i), kept.begin() + qsizetype(i) + 1);
            return kept.front().font;
        }
    }
    const QFont f = fontFor(*this);
    if (kept.size() == kKept)
        kept.pop_back();
    kept.insert(kept.begin(), Kept{*this, f});
    return f;
}
