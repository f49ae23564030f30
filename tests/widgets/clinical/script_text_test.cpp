/*
 * Checks how mixed Devanagari and Latin text travels from string to pixels. Text is split into
 * runs of one script, each run gets a style resolved from the base style, window width class,
 * locale and role, and the resulting spans are laid out and drawn. The layout tests compare
 * measuring with laying out, which must agree on sizes while only the latter changes the current
 * lines. The font test also changes the application-wide font and has to put it back for the tests
 * that follow.
 */
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cmath>

#include <gtest/gtest.h>

namespace {

// Builds the expected runs from literals; the flag is true for Devanagari. fromUtf16 without a
// length reads up to the terminating zero, so a run given here cannot contain U+0000.
QList<ClinicalTextRun> runs(std::initializer_list<std::pair<const char16_t*, bool>> list)
{
    QList<ClinicalTextRun> out;
    for (const auto& [text, deva] : list)
        out.append(ClinicalTextRun{QString::fromUtf16(text), deva});
    return out;
}

} // namespace

// Joined together, the runs give back the text, and an empty text has none. Spaces and punctuation
// count as not Devanagari, so the space between two Hindi words is a run of its own: "राम कुमार"
// gives three runs.
TEST(ClinicalScriptTextTest, SegmentsIntoRunsOfOneScript)
{
    const struct {
        QString text;
        QList<ClinicalTextRun> expected;
    } cases[] = {
        {QString(), {}},
        {QStringLiteral("Dr. शर्मा (MBBS)"), runs({{u"Dr. ", false}, {u"शर्मा", true}, {u" (MBBS)", false}})},
        {QStringLiteral("राम कुमार"), runs({{u"राम", true}, {u" ", false}, {u"कुमार", true}})},
        // Devanagari digits are Devanagari; ASCII digits are not.
        {QStringLiteral("१२३ 123"), runs({{u"१२३", true}, {u" 123", false}})},
        // A leading lone combining mark goes with the script that follows it.
        {QStringLiteral("\u0301राम"), runs({{u"\u0301राम", true}})},
        {QStringLiteral("\u0301abc"), runs({{u"\u0301abc", false}})},
        // A joiner between Devanagari letters stays in the Devanagari run.
        {QStringLiteral("क\u200Dष"), runs({{u"क\u200Dष", true}})},
        // Devanagari Extended counts as Devanagari.
        {QStringLiteral("a\uA8F2"), runs({{u"a", false}, {u"\uA8F2", true}})},
        {QStringLiteral("Latin only"), runs({{u"Latin only", false}})},
        // Latin with a combining accent (U+0301 and later) goes the long way and stays one run.
        {QStringLiteral("José Mària"), runs({{u"José Mària", false}})},
        {QStringLiteral("Zoë, 98 450"), runs({{u"Zoë, 98 450", false}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClinicalScriptText::segment(c.text), c.expected) << c.text.toStdString();
}

TEST(ClinicalScriptTextTest, DevanagariRunStyles)
{
    const TextStyle label = AppTypography::textThemeFor(false).labelMedium.withSize(12);
    const QLocale hi(QLocale::Hindi, QLocale::India);
    // English in the same country, so that only the language differs between the two locales.
    const QLocale en(QLocale::English, QLocale::India);
    // Latin runs keep the base style.
    EXPECT_EQ(ClinicalScriptText::resolveStyle(label, true, false, hi, ClinicalTextRole::status), label);
    // Hindi enlarges Devanagari by 1.12 for a compact status and by 1.06 in the other Hindi rows;
    // English leaves the size alone. Compact layouts then apply a minimum of 14, in both
    // languages: 12 becomes 14, while 15 × 1.12 = 16.8 is already above it. Wide layouts have no
    // such minimum, so English 12 stays 12.
    const struct {
        bool compact;
        QLocale locale;
        ClinicalTextRole role;
        double base;
        double expected;
    } sizes[] = {
        {true, hi, ClinicalTextRole::status, 12, 14},      // 13.44, raised to the compact minimum
        {false, hi, ClinicalTextRole::status, 12, 12 * 1.06},
        {true, hi, ClinicalTextRole::status, 15, 15 * 1.12},
        {true, hi, ClinicalTextRole::body, 15, 15 * 1.06},
        {false, en, ClinicalTextRole::status, 12, 12},
        {true, en, ClinicalTextRole::body, 12, 14},
    };
    for (const auto& s : sizes) {
        const TextStyle r = ClinicalScriptText::resolveStyle(label.withSize(s.base), s.compact, true, s.locale, s.role);
        // The expected sizes are products of doubles, so they are compared with a tolerance
        // instead of exactly.
        EXPECT_NEAR(*r.size, s.expected, 1e-9);
    }
    const TextStyle r = ClinicalScriptText::resolveStyle(label, false, true, en, ClinicalTextRole::body);
    EXPECT_EQ(*r.family, QStringLiteral("Noto Sans Devanagari"));
    // The Devanagari family takes first place and Manrope moves to the fallbacks, so characters
    // the first font lacks can still be drawn.
    EXPECT_EQ(r.fallbackFamilies, QStringList{QStringLiteral("Manrope")});
    // Devanagari letters join along a headline, which extra spacing would pull apart.
    EXPECT_EQ(*r.letterSpacing, 0.0);
    EXPECT_EQ(*r.height, 1.6);
    EXPECT_EQ(r.color, label.color);
}

TEST(ClinicalScriptTextTest, WeightVariationsAndFallbacks)
{
    const QLocale en(QLocale::English);
    // Family and size are left unset here, to show what resolveStyle fills in by itself.
    TextStyle light;
    light.weight = 300;
    light.height = 2.0;
    light.variations = {FontVariation{QStringLiteral("wght"), 300}, FontVariation{QStringLiteral("wdth"), 90}};
    const TextStyle a = ClinicalScriptText::resolveStyle(light, false, true, en, ClinicalTextRole::body);
    // Weights below 400 are raised to 400, while the 700 further down is kept.
    EXPECT_EQ(*a.weight, 400);
    // A line height already above 1.6 is not lowered.
    EXPECT_EQ(*a.height, 2.0);
    // The base style has no size, so 15 is used; English adds no enlargement.
    EXPECT_EQ(*a.size, 15);
    // The "wght" axis is dropped, since leaving it at 300 would contradict the raised weight;
    // other axes pass through. The check is fatal because the next line indexes the list.
    ASSERT_EQ(a.variations.size(), 1);
    EXPECT_EQ(a.variations[0].axis, QStringLiteral("wdth"));
    EXPECT_EQ(a.fallbackFamilies, QStringList{QStringLiteral("Manrope")});
    TextStyle bold;
    bold.weight = 700;
    EXPECT_EQ(*ClinicalScriptText::resolveStyle(bold, false, true, en, ClinicalTextRole::body).weight, 700);
    TextStyle noto;
    noto.family = QStringLiteral("Noto Sans Devanagari");
    // The Devanagari family is already the primary one, so it is not repeated as its own fallback.
    EXPECT_EQ(ClinicalScriptText::fallbackFamiliesFor(noto), QStringList{QStringLiteral("Manrope")});
    TextStyle mixed;
    mixed.family = QStringLiteral("Manrope");
    mixed.fallbackFamilies = {QStringLiteral("Noto Sans Devanagari"), QStringLiteral("Manrope"), QStringLiteral("Noto Sans")};
    // The base family comes first, then its fallbacks in their order, without the Devanagari
    // family and without the second Manrope.
    EXPECT_EQ(ClinicalScriptText::fallbackFamiliesFor(mixed), (QStringList{QStringLiteral("Manrope"), QStringLiteral("Noto Sans")}));
}

TEST(ClinicalScriptTextTest, WidgetUsesTheWindowWidthAndTheLocale)
{
    QWidget window;
    // The window is the parent and deletes the widget, so the raw pointer needs no delete.
    auto* text = new ClinicalScriptText(QStringLiteral("Paid भुगतान"), ClinicalTextRole::status, &window);
    // Set on the window only: Qt passes a locale down to children that have none of their own, and
    // text->locale() below relies on that.
    window.setLocale(QLocale(QLocale::Hindi, QLocale::India));
    // The limit lies between 599 and 600 and is taken from the window; the text widget itself is
    // not resized here.
    window.resize(599, 200);
    EXPECT_TRUE(text->isCompact());
    window.resize(600, 200);
    EXPECT_FALSE(text->isCompact());
    // Compact is passed as true by hand, because the window is now 600 wide and the widget no
    // longer reports it.
    const QList<TextSpan> spans = ClinicalScriptText::spansFor(AppTypography::textThemeFor(false).labelMedium.withSize(12), true,
                                                               text->locale(), text->role(), text->text());
    ASSERT_EQ(spans.size(), 2);
    // The Hindi status run goes from 12 to 13.44 and is raised to 14, while the Latin run "Paid "
    // keeps 12.
    EXPECT_EQ(*spans[1].style.size, 14);
    EXPECT_EQ(*spans[0].style.size, 12);
    // An empty text still takes one line.
    ClinicalScriptText empty;
    EXPECT_GT(empty.heightForWidth(200), 0);
}

TEST(ClinicalTextLayoutTest, LineBoxesFollowTheStyleHeight)
{
    TextStyle body = AppTypography::textThemeFor(false).bodyLarge; // 15 × 1.6
    ClinicalTextLayout one(body, {TextSpan{QStringLiteral("One line"), body}});
    // 15 × 1.6 = 24 for one line. The next text holds U+2028, a forced line break, so it takes 48
    // even though 400 is wide enough for both words.
    EXPECT_NEAR(one.layout(400).height(), 24.0, 0.01);
    ClinicalTextLayout two(body, {TextSpan{QStringLiteral("First\u2028Second"), body}});
    EXPECT_NEAR(two.layout(400).height(), 48.0, 0.01);
    ClinicalTextLayout limited(body, {TextSpan{QStringLiteral("a b c d e f g h i j k l m n o p"), body}}, Qt::AlignLeft, 1,
                               ClinicalTextLayout::Overflow::ellipsis);
    limited.layout(40);
    EXPECT_EQ(limited.lineCount(), 1);
    // Reports that text was cut off, which lineCount alone cannot tell: it is 1 for a short text
    // too.
    EXPECT_TRUE(limited.didExceedMaxLines());
}

TEST(ClinicalTextLayoutTest, TabularFiguresGiveEveryDigitTheSameAdvance)
{
    const TextStyle tab = AppTypography::tabular(AppTypography::textThemeFor(false).titleMedium);
    const TextStyle plain = AppTypography::textThemeFor(false).titleMedium;
    // Laying out at width 0 means without a width limit, so the result is the text's natural
    // width.
    const auto width = [](const TextStyle& s, const QString& t) {
        ClinicalTextLayout l(s, {TextSpan{t, s}}, Qt::AlignLeft, std::nullopt, ClinicalTextLayout::Overflow::clip, false);
        return l.layout(0).width();
    };
    // Both strings have six digits and one point, so equal widths mean that 1 and 8 advance
    // equally.
    EXPECT_NEAR(width(tab, QStringLiteral("1111.11")), width(tab, QStringLiteral("8888.88")), 0.1); // 1/64 px steps of letter spacing
    // The counter-check: in the plain style the digits differ clearly, so the equality above comes
    // from tabular() and not from the font's default figures.
    EXPECT_LT(width(plain, QStringLiteral("1111.11")), width(plain, QStringLiteral("8888.88")) - 5);
}

TEST(ClinicalTextLayoutTest, MeasuredSizesAreTheLaidOutOnesAndDrawingLaysOutAtTheDrawnWidth)
{
    TextStyle body = AppTypography::textThemeFor(false).bodyLarge;
    const QString text = QStringLiteral("Koregaon Park, Pune, 411001, Maharashtra");
    ClinicalTextLayout cached(body, {TextSpan{text, body}}, Qt::AlignLeft, 2, ClinicalTextLayout::Overflow::ellipsis);
    // Widths asked in the order a layout pass asks them, against a fresh layout for each.
    for (double width : {0.0, 120.0, 400.0, 120.0, 60.0, 0.0, 400.0, 60.0}) {
        ClinicalTextLayout fresh(body, {TextSpan{text, body}}, Qt::AlignLeft, 2, ClinicalTextLayout::Overflow::ellipsis);
        EXPECT_EQ(cached.measure(width), fresh.layout(width)) << width;
    }
    ClinicalTextLayout unbounded(body, {TextSpan{text, body}});
    // Rounded up to a whole pixel; rounding down could leave the text a fraction short and wrap
    // its last word.
    EXPECT_EQ(cached.naturalWidth(), std::ceil(unbounded.layout(0).width()));
    // Measuring leaves the lines where they were laid out last; laying out at a width gives
    // that width's lines.
    cached.layout(60);
    const int narrow = cached.lineCount();
    cached.measure(400);
    // Had measure(400) replaced the lines, this would be 1 instead of the 2 laid out at width 60.
    EXPECT_EQ(cached.lineCount(), narrow);
    cached.layout(400);
    EXPECT_EQ(cached.lineCount(), 1);
    // Confirms that the two widths really differ in line count; otherwise the checks above would
    // prove nothing.
    EXPECT_EQ(narrow, 2);
    EXPECT_TRUE(cached.layout(60) == cached.measure(60));
    // Refers to the layout at 60 made just above. At 400 the text fits on one line, so that call
    // has to come first.
    EXPECT_TRUE(cached.didExceedMaxLines());
}

// Styles ask for their font over and over; what they get is always the font the style and the
// application's font make now, whichever was asked before.
TEST(TextStyleTest, AStylesFontFollowsTheStyleAndTheApplicationFont)
{
    TextStyle body = AppTypography::textThemeFor(false).bodyMedium;
    const QFont first = body.font();
    EXPECT_EQ(body.font(), first);
    EXPECT_NE(body.withSize(21).font(), first);
    // Style sizes are in pixels at 96 per inch and QFont takes points at 72 per inch: 21 × 72 / 96
    // = 15.75.
    EXPECT_DOUBLE_EQ(body.withSize(21).font().pointSizeF(), 21 * 72.0 / 96.0);
    EXPECT_NE(body.withWeight(800).font().weight(), first.weight());
    EXPECT_EQ(body.withColor(Qt::red).font(), first) << "the colour plays no part in the font";
    TextStyle spaced = body;
    spaced.letterSpacing = 2.0;
    EXPECT_DOUBLE_EQ(spaced.font().letterSpacing(), 2.0);
    // The spacing was set on a copy, and asking for the copy's font must not alter what the
    // original gets.
    EXPECT_EQ(body.font(), first);

    // Kept so that it can be restored; the application font is shared by the whole process.
    const QFont app = QGuiApplication::font();
    QFont italic = app;
    italic.setItalic(true);
    QGuiApplication::setFont(italic);
    // A non-fatal check, so that the restoring line below runs even if this fails.
    EXPECT_TRUE(body.font().italic()) << "made again under the new application font";
    QGuiApplication::setFont(app);
    EXPECT_FALSE(body.font().italic());
    EXPECT_EQ(body.font(), first);
}

// A text of one run is drawn in its style's colour whatever pen the painter holds, and the
// painter's pen is as it was afterwards.
TEST(ClinicalTextLayoutTest, AOneRunTextIsDrawnInItsColourAndLeavesThePainterAsItWas)
{
    const TextStyle red = AppTypography::textThemeFor(false).titleLarge.withColor(QColor(220, 0, 0));
    // The first text is a single run; the second splits into four (two Hindi words, the space
    // between them and " Asha"), which covers drawing several spans as well.
    for (const QString& text : {QStringLiteral("Asha Verma"), QStringLiteral("आशा वर्मा Asha")}) {
        ClinicalTextLayout layout(red, ClinicalScriptText::spansFor(red, false, QLocale::c(), ClinicalTextRole::heading, text));
        layout.layout(0);
        QImage image(QSize(400, 80), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        // Blue is a decoy: glyphs drawn with the painter's own pen would be counted as bluish
        // below.
        p.setPen(QColor(0, 0, 220));
        layout.draw(&p, QPointF(4, 4));
        EXPECT_EQ(p.pen().color(), QColor(0, 0, 220)) << text.toStdString();
        p.end();
        int reddish = 0;
        int bluish = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Each condition adds 1 or 0. White fails it because its green and blue are high.
                reddish += c.red() > 150 && c.green() < 100 && c.blue() < 100;
                // Red text blended with white keeps a red value of at least 220, so softened glyph
                // edges cannot count as bluish.
                bluish += c.blue() > 150 && c.red() < 100;
            }
        // Ensures that text was drawn at all; a blank image would pass the bluish check.
        EXPECT_GT(reddish, 20) << text.toStdString();
        EXPECT_EQ(bluish, 0) << text.toStdString();
    }
}
