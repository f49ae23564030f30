/*
 * Cuts a text into runs of one script and gives each run its style, so that English and Hindi can
 * share a line. segment() groups grapheme clusters into runs, the static spansFor() pairs each run
 * with what resolveStyle() makes of the base style, and the member spansFor() calls it with this
 * widget's role, locale and window width. That member also stores the width class and locale it
 * used, and layoutInputsChanged() compares the present values with them.
 */
#include "widgets/clinical/clinical_script_text.h"

#include "theme/app_fonts.h"
#include "theme/app_typography.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

QList<char32_t> codePoints(const QString& cluster)
{
    QList<char32_t> out;
    // A QString holds UTF-16, so a code point above U+FFFF, such as the variation selectors from
    // U+E0100, is two units there; toUcs4 joins them, and the range checks need whole code points.
    for (const char32_t cp : cluster.toUcs4())
        out.append(cp);
    return out;
}

bool containsDevanagari(const QString& cluster)
{
    const QList<char32_t> cps = codePoints(cluster);
    return std::any_of(cps.begin(), cps.end(), ClinicalScriptText::isDevanagariCodePoint);
}

bool onlyInheritedMarks(const QString& cluster)
{
    const QList<char32_t> cps = codePoints(cluster);
    // The empty check is needed because all_of answers true for an empty list.
    return !cps.isEmpty() && std::all_of(cps.begin(), cps.end(), ClinicalScriptText::isInheritedCodePoint);
}

} // namespace

ClinicalScriptText::ClinicalScriptText(const QString& text, ClinicalTextRole role, QWidget* parent)
    : ClinicalTextLabel(text, nullptr, parent), _role(role)
{
    setOverflow(Overflow::clip);
}

// The role counts even when the caller has set a base style, because resolveStyle takes the chip
// ramp from it, so the layout is invalidated in both cases.
void ClinicalScriptText::setRole(ClinicalTextRole role)
{
    _role = role;
    if (!_hasBaseStyle)
        ClinicalTextLabel::setStyleResolver(nullptr);
    invalidateLayout();
}

void ClinicalScriptText::setBaseStyle(StyleResolver style)
{
    // Read before the resolver is moved from below. An empty resolver clears the flag, and
    // baseStyle() then goes back to the role's default style.
    _hasBaseStyle = static_cast<bool>(style);
    ClinicalTextLabel::setStyleResolver(style ? std::move(style) : StyleResolver());
}

bool ClinicalScriptText::isDevanagariCodePoint(char32_t cp)
{
    return (cp >= 0x0900 && cp <= 0x097F) || (cp >= 0xA8E0 && cp <= 0xA8FF);
}

bool ClinicalScriptText::isInheritedCodePoint(char32_t cp)
{
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF)
        || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F)
        || (cp >= 0xE0100 && cp <= 0xE01EF) || cp == 0x200C || cp == 0x200D;
}

// Joined in order, the runs give back the whole text, and neighbouring runs differ in script. A
// space is not an inherited mark, so two Hindi words with a space between them give three runs:
// Devanagari, other, Devanagari.
QList<ClinicalTextRun> ClinicalScriptText::segment(const QString& text)
{
    QList<ClinicalTextRun> runs;
    if (text.isEmpty())
        return runs;
    // Below U+0300 there is no Devanagari and no combining mark: the text is one run, as the
    // clusters would make it.
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x0300; })) {
        runs.append(ClinicalTextRun{text, false});
        return runs;
    }
    QStringList clusters;
    // Cutting at grapheme boundaries keeps a letter and its combining marks in one run, so they
    // are shaped in the same font.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            clusters.append(text.mid(start, end - start));
        start = end;
    }
    // Unset until the first cluster is decided, so that cluster cannot close a run that was never
    // begun.
    std::optional<bool> runScript;
    QString buffer;
    for (qsizetype i = 0; i < clusters.size(); ++i) {
        const QString& cluster = clusters[i];
        bool devanagari;
        if (containsDevanagari(cluster))
            devanagari = true;
        else if (!onlyInheritedMarks(cluster))
            devanagari = false;
        else if (runScript && *runScript)
            devanagari = true;
        else
            devanagari = i + 1 < clusters.size() && containsDevanagari(clusters[i + 1]);
        if (runScript && *runScript != devanagari) {
            runs.append(ClinicalTextRun{buffer, *runScript});
            buffer.clear();
        }
        buffer += cluster;
        runScript = devanagari;
    }
    if (!buffer.isEmpty())
        runs.append(ClinicalTextRun{buffer, runScript.value_or(false)});
    return runs;
}

ClinicalTextRamp ClinicalScriptText::rampOf(ClinicalTextRole role)
{
    return role == ClinicalTextRole::status ? ClinicalTextRamp::chip : ClinicalTextRamp::standard;
}

// Families to try after the Devanagari one, without that family and without repeats: family A with
// fallbacks B, A gives A, B. The list is never empty, since the Latin family steps in.
QStringList ClinicalScriptText::fallbackFamiliesFor(const TextStyle& style)
{
    const QString devanagari = AppFonts::devanagariFamily();
    QStringList out;
    if (style.family && *style.family != devanagari)
        out << *style.family;
    for (const QString& f : style.fallbackFamilies) {
        if (f == devanagari || out.contains(f))
            continue;
        out << f;
    }
    if (out.isEmpty())
        out << AppFonts::latinFamily();
    return out;
}

TextStyle ClinicalScriptText::resolveStyle(const TextStyle& base, bool compact, bool isDevanagari, const QLocale& locale,
                                           ClinicalTextRole role)
{
    if (!isDevanagari)
        return base;
    // In Hindi a 15 px base becomes 15.9. A compact status text of 12 becomes 13.44 by the larger
    // factor, and the floor of 14 below then lifts it to 14.
    double factor = 1.0;
    // QLocale already maps deprecated language codes to their current ones.
    if (QLocale::languageToCode(locale.language()).compare(QStringLiteral("hi"), Qt::CaseInsensitive) == 0)
        factor = (compact && rampOf(role) == ClinicalTextRamp::chip) ? 1.12 : 1.06;
    double size = base.size.value_or(15.0) * factor;
    if (compact)
        size = std::max(size, 14.0);
    const int weight = std::clamp(base.weight.value_or(400), 400, 1000);
    // The weight axis is dropped so that a value in the base style cannot contradict the clamped
    // weight; other axes are kept.
    QList<FontVariation> variations;
    for (const FontVariation& v : base.variations) {
        if (v.axis != QStringLiteral("wght"))
            variations.append(v);
    }
    TextStyle out = base;
    out.fallbackFamilies = fallbackFamiliesFor(base);
    out.family = AppFonts::devanagariFamily();
    out.size = size;
    // A base height of 1.4 is raised to 1.6, while 1.8 stays.
    out.height = std::max(base.height.value_or(1.0), 1.6);
    out.weight = weight;
    out.letterSpacing = 0.0;
    out.variations = variations;
    return out;
}

QList<TextSpan> ClinicalScriptText::spansFor(const TextStyle& base, bool compact, const QLocale& locale,
                                             ClinicalTextRole role, const QString& text)
{
    QList<TextSpan> spans;
    for (const ClinicalTextRun& run : segment(text))
        spans.append(TextSpan{run.text, resolveStyle(base, compact, run.isDevanagari, locale, role)});
    return spans;
}

TextStyle ClinicalScriptText::defaultStyle(const AppTheme& theme, ClinicalTextRole role)
{
    switch (role) {
    case ClinicalTextRole::body:
        return theme.textTheme.bodyMedium;
    case ClinicalTextRole::heading:
        return theme.textTheme.titleMedium;
    // Built from the base typography with its own measures; only the colour comes from the theme.
    case ClinicalTextRole::metadata: {
        TextStyle s = AppTypography::base();
        s.size = 12;
        s.weight = 500;
        s.letterSpacing = 0.3;
        s.height = 1.4;
        s.color = theme.textTheme.bodySmall.color;
        return s;
    }
    case ClinicalTextRole::status:
        return theme.textTheme.labelMedium;
    }
    return theme.textTheme.bodyMedium;
}

TextStyle ClinicalScriptText::baseStyle(const AppTheme& theme) const
{
    if (_hasBaseStyle)
        return ClinicalTextLabel::baseStyle(theme);
    return defaultStyle(theme, _role);
}

bool ClinicalScriptText::isCompact() const
{
    const QWidget* w = window();
    // A window neither shown nor given a size has only a placeholder width, so it counts as not
    // compact. After that, 599 is compact and 600 is not.
    if (!w || !(w->isVisible() || w->testAttribute(Qt::WA_Resized)))
        return false;
    return w->width() < 600;
}

QList<TextSpan> ClinicalScriptText::spansFor(const AppTheme& theme, const TextStyle& base) const
{
    Q_UNUSED(theme);
    // Stored from the same values the spans are built with, so that layoutInputsChanged() compares
    // against what was really laid out.
    _cachedCompact = isCompact();
    _cachedLocale = locale();
    return spansFor(base, _cachedCompact, _cachedLocale, _role, text());
}

bool ClinicalScriptText::layoutInputsChanged() const
{
    return isCompact() != _cachedCompact || locale() != _cachedLocale;
}
