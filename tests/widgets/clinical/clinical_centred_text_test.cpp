// Icons and initials drawn from kept layouts land on the very pixels Qt's own centred drawText
// gives, in every font, script, box and direction they meet.
#include "widget_test_support.h"

#include "theme/app_fonts.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_centred_text.h"

#include <QImage>
#include <QPainter>

namespace {

// Hinting is off so that glyph outlines are not snapped to whole pixels, and a small shift in
// position shows up in the comparison.
QFont iconFont(int pixels)
{
    QFont font(AppFonts::iconFamily());
    font.setPixelSize(pixels);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QImage drawn(const QFont& font, const QString& text, const QRectF& box, double dpr, Qt::LayoutDirection direction,
             bool kept)
{
    // The image covers 72 by 60 logical pixels at either ratio: at 2.0 it has 144 by 120 device
    // pixels, and the ratio set next lets the same box be used unscaled. The boxes reach no
    // further than 52 to the right or down, so none is cut off.
    QImage image(QSize(72, 60) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setLayoutDirection(direction);
    p.setFont(font);
    p.setPen(QColor(20, 90, 160));
    // Font, pen, hint and direction are set before the two ways part, so a differing pixel can
    // only come from the drawing call.
    if (kept)
        ClinicalCentredText::draw(&p, box, text);
    else
        p.drawText(box, Qt::AlignCenter, text);
    return image;
}

// Counts unequal pixels, or gives -1 for images of different size. The caller expects 0, so a size
// mismatch fails too, and no pixel is read outside the smaller image.
int differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

}  // namespace

class ClinicalCentredTextTest : public WidgetTest {};

TEST_F(ClinicalCentredTextTest, DrawsTheSamePixelsAsQtsCentredText)
{
    // Without the app's fonts both sides could draw the same fallback glyphs, and their agreement
    // would prove little.
    ASSERT_TRUE(AppFonts::allLoaded());
    const QFont initials = AppTypography::textThemeFor(false).titleMedium.withWeight(800).font();
    const struct {
        const char* name;
        QFont font;
        QString text;
    } texts[] = {
        {"icon 16", iconFont(16), QString(QChar(0xe8b6))},
        {"icon 24", iconFont(24), QString(QChar(0xe5cc))},
        {"initials", initials, QStringLiteral("AR")},
        {"one initial", initials, QStringLiteral("W")},
        {"Devanagari initials", initials, QStringLiteral("प्रि")},
        {"Arabic initials", initials, QStringLiteral("شم")},
        {"a trailing space", initials, QStringLiteral("K ")},
        {"two lines", initials, QStringLiteral("A\nB")},
    };
    // Whole and fractional boxes, one narrower than its text, one of an odd leftover.
    const QRectF boxes[] = {QRectF(0, 0, 52, 52), QRectF(3.5, 2.25, 16, 16), QRectF(10.7, 1.3, 40.2, 20.9),
                            QRectF(20, 20, 8, 8), QRectF(1, 1, 33, 27)};
    // Eight texts, five boxes, two ratios and two directions give 160 combinations, each compared
    // twice with its reference.
    for (const auto& t : texts)
        for (const QRectF& box : boxes)
            for (double dpr : {1.0, 2.0})
                for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
                    SCOPED_TRACE(std::string(t.name) + " in " + std::to_string(box.x()) + "," + std::to_string(box.y()) + " "
                                 + std::to_string(box.width()) + "x" + std::to_string(box.height()) + " @"
                                 + std::to_string(dpr) + (direction == Qt::RightToLeft ? " rtl" : ""));
                    const QImage reference = drawn(t.font, t.text, box, dpr, direction, false);
                    // The first draw shapes the text; the second reuses it.
                    EXPECT_EQ(differingPixels(drawn(t.font, t.text, box, dpr, direction, true), reference), 0);
                    EXPECT_EQ(differingPixels(drawn(t.font, t.text, box, dpr, direction, true), reference), 0);
                }
}
