#include "widget_test_support.h"

#include "theme/app_theme_scope.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_cached_shadow_effect.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QVBoxLayout>

namespace {

class ClinicalCachedShadowEffectTest : public WidgetTest {};

// The largest difference of any channel of any pixel.
int largestDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 255;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return worst;
}

// Two chips side by side on a plain ground, the second under the toolkit's live drop shadow
// with the same offset, blur and colour: the look the cached glow has to keep.
struct Pair {
    QWidget host;
    AppThemeScope* scope;
    ClinicalStatusChip* cached;
    ClinicalStatusChip* live;
    QGraphicsDropShadowEffect* shadow;

    Pair(const QString& label, ClinicalStatusTone tone)
    {
        scope = new AppThemeScope(&host, 0, false);
        host.setAutoFillBackground(true);
        cached = new ClinicalStatusChip(label, tone, &host);
        live = new ClinicalStatusChip(label, tone, &host);
        shadow = new QGraphicsDropShadowEffect;
        shadow->setOffset(0, 2);
        shadow->setBlurRadius(12);
        live->setGraphicsEffect(shadow);
        place();
    }
    void place()
    {
        cached->setGeometry(QRect(QPoint(24, 20), cached->sizeHint()));
        live->setGeometry(QRect(QPoint(cached->geometry().right() + 60, 20), live->sizeHint()));
        host.resize(live->geometry().right() + 40, 80);
    }
    void match(bool dark, ClinicalStatusTone tone)
    {
        scope->setDark(dark, false);
        const ClinicalColors colors = dark ? ClinicalColors::dark() : ClinicalColors::light();
        QColor glow = ClinicalToneColors::of(tone, colors).glow;
        glow.setAlphaF(static_cast<float>(colors.glowOpacity));
        shadow->setColor(glow);
    }
    // Each chip with the glow around it (20 pixels on every side).
    QImage around(ClinicalStatusChip* chip)
    {
        const QImage all = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
        return all.copy(chip->geometry().adjusted(-20, -20, 20, 20));
    }
};

TEST_F(ClinicalCachedShadowEffectTest, ChipGlowLooksAsTheLiveDropShadowInEveryToneBothPalettesAndAfterChanges)
{
    const struct {
        ClinicalStatusTone tone;
        const char* label;
    } cases[] = {
        {ClinicalStatusTone::info, "Patients"},      {ClinicalStatusTone::success, "Bills"},  {ClinicalStatusTone::warning, "Appointments"},
        {ClinicalStatusTone::danger, "Overdue"},     {ClinicalStatusTone::recall, "Recall"}, {ClinicalStatusTone::neutral, "Documents"},
    };
    for (const auto& c : cases) {
        Pair pair(QString::fromUtf8(c.label), c.tone);
        pair.host.show();
        pump();
        for (bool dark : {false, true}) {
            pair.match(dark, c.tone);
            pump();
            const QImage cached = pair.around(pair.cached);
            // The glow is there at all: the ground just outside the pill's bottom differs from
            // the ground far from it.
            const QRect chip = pair.cached->geometry();
            const QImage all = pair.host.grab().toImage();
            EXPECT_NE(all.pixel(chip.center().x(), chip.bottom() + 3), all.pixel(chip.center().x(), 78)) << c.label << " dark " << dark;
            EXPECT_LE(largestDifference(cached, pair.around(pair.live)), 2) << c.label << " dark " << dark;
        }
        // A new label (a wider pill) and a new tone take their own look at once.
        pair.scope->setDark(false, false);
        pair.cached->setLabel(QStringLiteral("Stop filtering by ") + QString::fromUtf8(c.label));
        pair.live->setLabel(QStringLiteral("Stop filtering by ") + QString::fromUtf8(c.label));
        pair.cached->setTone(ClinicalStatusTone::danger);
        pair.live->setTone(ClinicalStatusTone::danger);
        pair.place();
        pair.match(false, ClinicalStatusTone::danger);
        pump();
        EXPECT_LE(largestDifference(pair.around(pair.cached), pair.around(pair.live)), 2) << c.label << " changed";
    }
}

TEST_F(ClinicalCachedShadowEffectTest, ChipsThatLookAlikeShareOneImageAndAReplacedGlowLeavesThePill)
{
    QWidget host;
    new AppThemeScope(&host, 0, false);
    auto* column = new QVBoxLayout(&host);
    QList<ClinicalStatusChip*> chips;
    for (int i = 0; i < 12; ++i) {
        chips << new ClinicalStatusChip(QStringLiteral("Shared look"), ClinicalStatusTone::recall);
        column->addWidget(chips.last(), 0, Qt::AlignLeft);
    }
    show(&host, 300, 12 * 48);
    const int before = ClinicalCachedShadowEffect::cachedLooks();
    host.grab();
    EXPECT_LE(ClinicalCachedShadowEffect::cachedLooks(), before + 1) << "twelve chips alike, one image at most";

    // Another effect in the glow's place (a fade, say): the chip draws its own pill again.
    ClinicalStatusChip* chip = chips.first();
    const QRgb withGlow = host.grab().toImage().pixel(chip->geometry().center().x(), chip->geometry().top() + 6);
    auto* fade = new QGraphicsOpacityEffect;
    fade->setOpacity(1.0);
    chip->setGraphicsEffect(fade);
    pump();
    const QImage after = host.grab().toImage();
    EXPECT_EQ(QColor(after.pixel(chip->geometry().center().x(), chip->geometry().top() + 6)).rgb(), QColor(withGlow).rgb());
}

}  // namespace
