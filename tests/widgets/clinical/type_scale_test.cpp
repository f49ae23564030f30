// The type scale as staff read it: Hindi shaped by the Devanagari face in every slot, and
// figures that line up in columns where a style asks for tabular figures.
#include "widget_test_support.h"

#include "theme/app_fonts.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QRawFont>

#include <cmath>

namespace {

struct Slot {
    const char* name;
    TextStyle TextTheme::*member;
};

const Slot kSlots[] = {
    {"displayLarge", &TextTheme::displayLarge},     {"displayMedium", &TextTheme::displayMedium},
    {"displaySmall", &TextTheme::displaySmall},     {"headlineLarge", &TextTheme::headlineLarge},
    {"headlineMedium", &TextTheme::headlineMedium}, {"headlineSmall", &TextTheme::headlineSmall},
    {"titleLarge", &TextTheme::titleLarge},         {"titleMedium", &TextTheme::titleMedium},
    {"titleSmall", &TextTheme::titleSmall},         {"bodyLarge", &TextTheme::bodyLarge},
    {"bodyMedium", &TextTheme::bodyMedium},         {"bodySmall", &TextTheme::bodySmall},
    {"labelLarge", &TextTheme::labelLarge},         {"labelMedium", &TextTheme::labelMedium},
    {"labelSmall", &TextTheme::labelSmall},
};

QList<QGlyphRun> shaped(const QString& text, const TextStyle& style, double width = 0)
{
    ClinicalTextLayout layout(style, {TextSpan{text, style}}, Qt::AlignLeft, std::nullopt, ClinicalTextLayout::Overflow::clip,
                              width > 0);
    layout.layout(width);
    return layout.glyphRuns();
}

QList<quint32> glyphsOf(const QList<QGlyphRun>& runs)
{
    QList<quint32> out;
    for (const QGlyphRun& run : runs)
        out += run.glyphIndexes();
    return out;
}

// What the Devanagari face's own shaping gives the word at the same size and weight.
QList<quint32> devanagariReference(const QString& word, const TextStyle& style)
{
    TextStyle alone = style;
    alone.family = AppFonts::devanagariFamily();
    alone.fallbackFamilies.clear();
    alone.features.clear();
    alone.letterSpacing = 0.0;
    return glyphsOf(shaped(word, alone));
}

} // namespace

class TypeScaleTest : public WidgetTest {};

// Conjuncts, reph and pre-base vowel signs ("प्रिया शर्मा") come out as the Devanagari face
// shapes them, in all 15 slots of both scales, display sizes (weight 300) included.
TEST_F(TypeScaleTest, EverySlotShapesDevanagariWithTheDevanagariFace)
{
    ASSERT_TRUE(AppFonts::allLoaded());
    const QStringList words = {QStringLiteral("प्रिया"), QStringLiteral("शर्मा"), QStringLiteral("क्षेत्रीय")};
    for (bool compact : {false, true}) {
        const TextTheme theme = AppTypography::textThemeFor(compact);
        for (const Slot& slot : kSlots) {
            const TextStyle& style = theme.*slot.member;
            for (const QString& word : words) {
                SCOPED_TRACE(std::string(slot.name) + (compact ? " compact " : " ") + word.toStdString());
                const QList<QGlyphRun> runs = shaped(word, style);
                ASSERT_FALSE(runs.isEmpty());
                for (const QGlyphRun& run : runs)
                    EXPECT_EQ(run.rawFont().familyName(), AppFonts::devanagariFamily());
                EXPECT_EQ(glyphsOf(runs), devanagariReference(word, style));
                // The same word after Latin text and figures on one line (a name after a title),
                // in a line that wraps.
                QList<QGlyphRun> devanagari;
                for (const QGlyphRun& run : shaped(QStringLiteral("Dr. Sharma, and more words to wrap the line 0123456789 ") + word, style, 700)) {
                    if (run.rawFont().familyName() == AppFonts::devanagariFamily())
                        devanagari.append(run);
                }
                EXPECT_EQ(glyphsOf(devanagari), devanagariReference(word, style)) << "after Latin";
            }
        }
    }
}

// Devanagari after Latin text and figures on one line keeps the Devanagari face's own glyphs
// and their placement (reph and vowel signs where the face puts them).
TEST_F(TypeScaleTest, HindiAfterFiguresKeepsItsGlyphPlacement)
{
    const TextTheme theme = AppTypography::textThemeFor(false);
    const QString word = QStringLiteral("प्रिया");
    for (const Slot& slot : kSlots) {
        SCOPED_TRACE(slot.name);
        const TextStyle& style = theme.*slot.member;
        TextStyle alone = style;
        alone.family = AppFonts::devanagariFamily();
        alone.fallbackFamilies.clear();
        alone.features.clear();
        alone.letterSpacing = 0.0;
        const QList<QGlyphRun> reference = shaped(word, alone);
        ASSERT_EQ(reference.size(), 1);
        QList<QGlyphRun> runs;
        for (const QGlyphRun& run : shaped(QStringLiteral("Display medium 44 0123456789 डॉ. ") + word, style, 960)) {
            if (run.rawFont().familyName() == AppFonts::devanagariFamily())
                runs.append(run);
        }
        ASSERT_FALSE(runs.isEmpty());
        const QGlyphRun& last = runs.last();
        const QList<quint32> expected = reference.first().glyphIndexes();
        ASSERT_GE(last.glyphIndexes().size(), expected.size());
        const qsizetype offset = last.glyphIndexes().size() - expected.size();
        EXPECT_EQ(last.glyphIndexes().mid(offset), expected);
        const QList<QPointF> want = reference.first().positions();
        const QList<QPointF> got = last.positions().mid(offset);
        for (qsizetype i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(got[i].x() - got[0].x(), want[i].x() - want[0].x(), 0.5) << "glyph " << i;
            EXPECT_NEAR(got[i].y() - got[0].y(), want[i].y() - want[0].y(), 0.5) << "glyph " << i;
        }
    }
}

// A label cannot paint outside itself, so the ink of every glyph must lie inside the box the
// text is laid out in: Devanagari vowel signs and reph rise above the headline, past the line
// box of the display slots (1.0 x size), and were cut off where Hindi stood on a first line
// ("प्रिया" lost the loop of its vowel sign, "शर्मा" its reph). Latin text keeps its line boxes.
TEST_F(TypeScaleTest, EveryGlyphsInkLiesInsideTheLaidOutText)
{
    const struct {
        QString text;
        double width;
    } texts[] = {
        {QStringLiteral("प्रिया शर्मा"), 0},
        {QStringLiteral("डॉ. प्रिया शर्मा — क्षेत्रीय स्वास्थ्य केंद्र"), 0},
        {QStringLiteral("Dr. प्रिया\nशर्मा"), 0},
        {QStringLiteral("Display medium 44 0123456789 डॉ. प्रिया शर्मा — क्षेत्रीय स्वास्थ्य केंद्र"), 940},
        {QStringLiteral("शर्मा 0123456789 Display medium 44 and more words to wrap the line"), 360},
    };
    for (bool compact : {false, true}) {
        const TextTheme theme = AppTypography::textThemeFor(compact);
        for (const Slot& slot : kSlots) {
            const TextStyle& style = theme.*slot.member;
            for (const auto& t : texts) {
                SCOPED_TRACE(std::string(slot.name) + (compact ? " compact " : " ") + t.text.toStdString());
                ClinicalTextLayout layout(style, {TextSpan{t.text, style}}, Qt::AlignLeft, std::nullopt,
                                          ClinicalTextLayout::Overflow::clip, t.width > 0);
                const QSizeF size = layout.layout(t.width);
                int glyphs = 0;
                for (const QGlyphRun& run : layout.glyphRuns()) {
                    const QList<quint32> ids = run.glyphIndexes();
                    const QList<QPointF> at = run.positions();
                    for (qsizetype i = 0; i < ids.size(); ++i) {
                        const QRectF ink = run.rawFont().boundingRect(ids[i]).translated(at[i]);
                        if (ink.isEmpty())
                            continue;
                        ++glyphs;
                        EXPECT_GE(ink.top(), -0.01) << "glyph " << ids[i] << " of " << run.rawFont().familyName().toStdString();
                        EXPECT_LE(ink.bottom(), size.height() + 0.01) << "glyph " << ids[i];
                    }
                }
                EXPECT_GT(glyphs, 5);
            }
        }
    }
    // Latin alone keeps its line boxes exactly: one line of a display slot is its size high.
    const TextStyle display = AppTypography::textThemeFor(false).displayMedium;
    ClinicalTextLayout latin(display, {TextSpan{QStringLiteral("Asha Verma 120"), display}});
    EXPECT_DOUBLE_EQ(latin.layout(0).height(), 44.0);
}

// A last line cut short with "…" is laid out like any other: the Devanagari in it keeps the
// Devanagari face's glyphs and placement, with no letter spacing of the Latin text before it.
TEST_F(TypeScaleTest, AnElidedLineKeepsHindiShapedByTheDevanagariFace)
{
    const TextTheme theme = AppTypography::textThemeFor(false);
    for (const auto& [name, style] : {std::pair{"displayMedium", theme.displayMedium}, std::pair{"labelSmall", theme.labelSmall}}) {
        SCOPED_TRACE(name);
        const double size = *style.size;
        const QString text = QStringLiteral("Dr. प्रिया शर्मा and a long tail of words that cannot fit on the line");
        ClinicalTextLayout layout(style, {TextSpan{text, style}}, Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::ellipsis);
        layout.layout(size * 10);
        ASSERT_TRUE(layout.didExceedMaxLines());
        const QList<QGlyphRun> runs = layout.glyphRuns();
        ASSERT_FALSE(runs.isEmpty());
        // What is painted ends in the ellipsis.
        const QGlyphRun& end = runs.last();
        ASSERT_FALSE(end.glyphIndexes().isEmpty());
        EXPECT_EQ(end.glyphIndexes().last(), end.rawFont().glyphIndexesForString(QString(QChar(0x2026))).value(0));
        double right = 0;
        for (const QGlyphRun& run : runs)
            for (qsizetype i = 0; i < run.positions().size(); ++i)
                right = std::max(right, run.positions()[i].x() + run.rawFont().advancesForGlyphIndexes({run.glyphIndexes()[i]}).value(0).x());
        EXPECT_LE(right, size * 10 + 0.5);
        // Both names whole, in the Devanagari face, placed as the face places them alone.
        for (const QString& word : {QStringLiteral("प्रिया"), QStringLiteral("शर्मा")}) {
            TextStyle alone = style;
            alone.family = AppFonts::devanagariFamily();
            alone.fallbackFamilies.clear();
            alone.features.clear();
            alone.letterSpacing = 0.0;
            const QList<QGlyphRun> reference = shaped(word, alone);
            ASSERT_EQ(reference.size(), 1);
            const QList<quint32> want = reference.first().glyphIndexes();
            bool found = false;
            for (const QGlyphRun& run : runs) {
                if (run.rawFont().familyName() != AppFonts::devanagariFamily())
                    continue;
                const QList<quint32> got = run.glyphIndexes();
                for (qsizetype at = 0; !found && at + want.size() <= got.size(); ++at) {
                    if (got.mid(at, want.size()) != want)
                        continue;
                    found = true;
                    for (qsizetype i = 0; i < want.size(); ++i)
                        EXPECT_NEAR(run.positions()[at + i].x() - run.positions()[at].x(),
                                    reference.first().positions()[i].x() - reference.first().positions()[0].x(), 0.5)
                            << word.toStdString() << " glyph " << i;
                }
            }
            EXPECT_TRUE(found) << word.toStdString();
        }
    }
}

// Tabular styles: every figure has one advance, and neighbouring figures stand exactly one
// advance (plus the style's own letter spacing) apart, with nothing added between them.
TEST_F(TypeScaleTest, TabularFiguresHaveEqualAdvancesAndNoAddedGaps)
{
    const TextTheme theme = AppTypography::textThemeFor(false);
    const struct {
        const char* name;
        TextStyle style;
    } tabular[] = {
        {"displayLarge", theme.displayLarge},
        {"displayMedium", theme.displayMedium},
        {"bodySmall", theme.bodySmall},
        {"tabular(titleMedium)", AppTypography::tabular(theme.titleMedium)},
        {"tabular(labelMedium)", AppTypography::tabular(theme.labelMedium)},
    };
    for (const auto& t : tabular) {
        for (const QString& text : {QStringLiteral("0123456789"), QStringLiteral("120"), QStringLiteral("75"),
                                    QStringLiteral("1,111.10")}) {
            SCOPED_TRACE(std::string(t.name) + " " + text.toStdString());
            const QList<QGlyphRun> runs = shaped(text, t.style);
            ASSERT_EQ(runs.size(), 1);
            const QGlyphRun& run = runs.first();
            EXPECT_EQ(run.rawFont().familyName(), AppFonts::tabularFamily());
            const QList<quint32> glyphs = run.glyphIndexes();
            const QList<QPointF> positions = run.positions();
            const QList<QPointF> advances = run.rawFont().advancesForGlyphIndexes(glyphs);
            ASSERT_EQ(glyphs.size(), text.size());
            const double spacing = t.style.letterSpacing.value_or(0.0);
            double figure = -1;
            for (qsizetype i = 0; i + 1 < glyphs.size(); ++i) {
                const double gap = positions[i + 1].x() - positions[i].x();
                EXPECT_NEAR(gap, advances[i].x() + spacing, 0.02) << "after character " << i;
                if (text.at(i).isDigit()) {
                    if (figure < 0)
                        figure = advances[i].x();
                    EXPECT_NEAR(advances[i].x(), figure, 0.01) << "figure " << text.at(i).toLatin1();
                }
            }
        }
    }
    // Styles without the feature keep Manrope's proportional figures.
    const QList<QGlyphRun> proportional = shaped(QStringLiteral("10"), theme.titleMedium);
    ASSERT_EQ(proportional.size(), 1);
    EXPECT_EQ(proportional.first().rawFont().familyName(), AppFonts::latinFamily());
    const QList<QPointF> adv = proportional.first().rawFont().advancesForGlyphIndexes(proportional.first().glyphIndexes());
    EXPECT_LT(adv[0].x(), adv[1].x() - 1.0);
}

// A layout asked for its size at many widths (as layout passes ask) answers from the text laid
// out once without a bound wherever its lines fit, and draws there what a fresh layout at that
// width would: the same size, lines, glyphs and glyph positions, for every alignment, a line
// limit with an ellipsis, line breaks, trailing spaces and Hindi; narrower widths still wrap.
TEST_F(TypeScaleTest, MeasuringAtManyWidthsGivesWhatAFreshLayoutGivesThere)
{
    const TextStyle style = AppTypography::textThemeFor(false).titleMedium;
    const struct {
        QString text;
        Qt::Alignment alignment;
        std::optional<int> maxLines;
        bool wrap;
    } cases[] = {
        {QStringLiteral("Asha Sharma"), Qt::AlignLeft, std::nullopt, true},
        {QStringLiteral("Asha Sharma  "), Qt::AlignLeft, std::nullopt, true},
        {QStringLiteral("+919812012345 \u00b7 Pune"), Qt::AlignLeft | Qt::AlignAbsolute, 2, true},
        {QStringLiteral("डॉ. प्रिया शर्मा"), Qt::AlignLeft, std::nullopt, true},
        {QStringLiteral("Root canal\nreview in two weeks"), Qt::AlignLeft, std::nullopt, true},
        {QStringLiteral("Root canal\nreview\nin two weeks"), Qt::AlignLeft, 2, true},
        {QStringLiteral("Nothing matched \"sha\""), Qt::AlignHCenter, std::nullopt, true},
        {QStringLiteral("INV-2026-7"), Qt::AlignRight, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ClinicalTextLayout asked(style, {TextSpan{c.text, style}}, c.alignment, c.maxLines, ClinicalTextLayout::Overflow::ellipsis, c.wrap);
        const double natural = asked.naturalWidth();
        ASSERT_GT(natural, 10);
        for (const double width : {natural + 1, natural + 37.5, 735.0, std::floor(natural / 2), natural - 1, 1.0}) {
            SCOPED_TRACE(width);
            ClinicalTextLayout fresh(style, {TextSpan{c.text, style}}, c.alignment, c.maxLines, ClinicalTextLayout::Overflow::ellipsis,
                                     c.wrap);
            const QSizeF expected = fresh.layout(width);
            EXPECT_EQ(asked.measure(width), expected);
            EXPECT_EQ(asked.layout(width), expected);
            EXPECT_EQ(asked.lineCount(), fresh.lineCount());
            EXPECT_EQ(asked.didExceedMaxLines(), fresh.didExceedMaxLines());
            const QList<QGlyphRun> got = asked.glyphRuns();
            const QList<QGlyphRun> want = fresh.glyphRuns();
            ASSERT_EQ(got.size(), want.size());
            for (qsizetype i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].glyphIndexes(), want[i].glyphIndexes());
                EXPECT_EQ(got[i].positions(), want[i].positions());
            }
            // Back to the unbounded layout, as the next size hint asks.
            asked.layout(0);
        }
    }
}
