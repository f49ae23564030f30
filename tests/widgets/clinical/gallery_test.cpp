#include "component_gallery.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

QString outputDir()
{
    const QByteArray env = qgetenv("HALVYRA_GALLERY_DIR");
    const QString dir = env.isEmpty() ? QStringLiteral(HALVYRA_BINARY_DIR "/gallery") : QString::fromLocal8Bit(env);
    QDir().mkpath(dir);
    return dir;
}

QString referenceDir()
{
    return QStringLiteral(HALVYRA_SOURCE_DIR "/tests/widgets/clinical/reference");
}

// Compares two renders so that font hinting and anti-aliasing noise pass while a changed
// colour, size or layout fails: both are reduced to 4x4-pixel block averages, a block
// counts as different when a channel differs by more than 24 of 255, and at most 1 % of
// the blocks may differ; and the mean difference over all blocks stays under 2 of 255, which
// text noise cannot reach but a slightly changed surface colour over a large area does. Heights may differ by up to 1 % (text metrics), and only the
// common part is compared.
struct Comparison {
    bool sameWidth = false;
    double heightRatio = 0;
    double differingFraction = 1;
    double meanDifference = 255;
};

Comparison compare(const QImage& a, const QImage& b)
{
    Comparison c;
    c.sameWidth = a.width() == b.width();
    c.heightRatio = static_cast<double>(std::min(a.height(), b.height())) / std::max(a.height(), b.height());
    if (!c.sameWidth)
        return c;
    const int h = std::min(a.height(), b.height());
    const QImage sa = a.copy(0, 0, a.width(), h).scaled(a.width() / 4, h / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage sb = b.copy(0, 0, b.width(), h).scaled(b.width() / 4, h / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    qint64 differing = 0;
    double total = 0;
    for (int y = 0; y < sa.height(); ++y) {
        for (int x = 0; x < sa.width(); ++x) {
            const QRgb pa = sa.pixel(x, y);
            const QRgb pb = sb.pixel(x, y);
            const int d = std::max({std::abs(qRed(pa) - qRed(pb)), std::abs(qGreen(pa) - qGreen(pb)), std::abs(qBlue(pa) - qBlue(pb))});
            total += (std::abs(qRed(pa) - qRed(pb)) + std::abs(qGreen(pa) - qGreen(pb)) + std::abs(qBlue(pa) - qBlue(pb))) / 3.0;
            if (d > 24)
                ++differing;
        }
    }
    const double blocks = static_cast<double>(sa.width()) * sa.height();
    c.differingFraction = differing / blocks;
    c.meanDifference = total / blocks;
    return c;
}

struct Reference {
    ComponentGallery::Surface surface;
    bool dark;
    int width;
};

} // namespace

// Renders every component in both palettes at the four breakpoint widths and writes the
// images for people to look at.
TEST(ComponentGalleryTest, RendersEverySurfaceInBothPalettesAtTheBreakpoints)
{
    using ComponentGallery::Surface;
    const QString dir = outputDir();
    for (Surface surface : {Surface::page, Surface::dialog, Surface::sheet, Surface::snackbar}) {
        for (bool dark : {false, true}) {
            for (int width : {599, 600, 1023, 1024}) {
                const QImage image = ComponentGallery::render(surface, dark, width);
                ASSERT_EQ(image.width(), width);
                ASSERT_GE(image.height(), 720);
                ASSERT_TRUE(image.save(dir + QLatin1Char('/') + ComponentGallery::name(surface, dark, width) + QStringLiteral(".png")));
            }
        }
    }
}

// The composite components, each surface in both palettes at the four breakpoint widths.
TEST(ComponentGalleryTest, RendersEveryCompositeSurfaceInBothPalettesAtTheBreakpoints)
{
    using ComponentGallery::Surface;
    const QString dir = outputDir();
    for (Surface surface : ComponentGallery::compositeSurfaces) {
        for (bool dark : {false, true}) {
            for (int width : {599, 600, 1023, 1024}) {
                const QImage image = ComponentGallery::render(surface, dark, width);
                ASSERT_EQ(image.width(), width);
                if (surface == Surface::workspace800)
                    ASSERT_EQ(image.height(), 800);
                else if (surface == Surface::workspace1000)
                    ASSERT_EQ(image.height(), 1000);
                else
                    ASSERT_GE(image.height(), 720);
                ASSERT_TRUE(image.save(dir + QLatin1Char('/') + ComponentGallery::name(surface, dark, width) + QStringLiteral(".png")));
            }
        }
    }
}

// The focus indicator of every kind of control, unfocused and focused, for people to look at.
TEST(ComponentGalleryTest, RendersTheFocusStatesInBothPalettes)
{
    const QString dir = outputDir();
    for (bool dark : {false, true}) {
        const QImage image = ComponentGallery::renderFocusStates(dark);
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(dir + (dark ? QStringLiteral("/focus_dark.png") : QStringLiteral("/focus_light.png"))));
    }
}

// A few renders are kept as reference images; a theme that breaks (a wrong palette value,
// a changed size or layout) makes them differ. HALVYRA_UPDATE_REFERENCES=1 rewrites them.
TEST(ComponentGalleryTest, MatchesTheReferenceImages)
{
    using ComponentGallery::Surface;
    const Reference references[] = {
        {Surface::page, false, 600},
        {Surface::page, true, 1024},
        {Surface::dialog, true, 599},
        {Surface::sheet, false, 1023},
        {Surface::table, false, 1024},
        {Surface::table, true, 599},
        {Surface::workspace800, false, 1024},
        {Surface::workspace1000, true, 1023},
        {Surface::workspace800, true, 599},
        {Surface::queue, false, 600},
        {Surface::queue, true, 1024},
    };
    const bool update = qgetenv("HALVYRA_UPDATE_REFERENCES") == "1";
    for (const Reference& r : references) {
        const QString name = ComponentGallery::name(r.surface, r.dark, r.width);
        const QImage image = ComponentGallery::render(r.surface, r.dark, r.width);
        const QString path = referenceDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        if (update) {
            QDir().mkpath(referenceDir());
            ASSERT_TRUE(image.save(path));
            continue;
        }
        QImage reference(path);
        ASSERT_FALSE(reference.isNull()) << name.toStdString();
        reference = reference.convertToFormat(QImage::Format_RGB32);
        const Comparison c = compare(image, reference);
        EXPECT_TRUE(c.sameWidth) << name.toStdString();
        EXPECT_GE(c.heightRatio, 0.99) << name.toStdString();
        EXPECT_LE(c.differingFraction, 0.01) << name.toStdString() << " differs in " << c.differingFraction * 100 << "% of blocks";
        EXPECT_LT(c.meanDifference, 2.0) << name.toStdString();
        if (c.differingFraction > 0.01 || c.meanDifference >= 2.0)
            image.save(outputDir() + QLatin1Char('/') + name + QStringLiteral("_actual.png"));
    }
}

// The comparison itself: noise passes, a wrong colour fails.
TEST(ComponentGalleryTest, ComparisonToleratesNoiseButNotAChangedColour)
{
    QImage base(200, 200, QImage::Format_RGB32);
    base.fill(QColor(0xFB, 0xFA, 0xF7));
    for (int y = 40; y < 60; ++y)
        for (int x = 20; x < 180; ++x)
            base.setPixel(x, y, qRgb(0x16, 0x1A, 0x3D));
    QImage noisy = base;
    // Edge pixels covered a little differently, as other hinting or anti-aliasing gives.
    for (int x = 20; x < 180; ++x) {
        noisy.setPixel(x, 60, qRgb(0xB8, 0xB8, 0xC0));
        noisy.setPixel(x, 39, qRgb(0xC8, 0xC8, 0xD0));
    }
    EXPECT_LE(compare(base, noisy).differingFraction, 0.01);
    EXPECT_LT(compare(base, noisy).meanDifference, 2.0);
    QImage recoloured = base;
    recoloured.fill(QColor(0x07, 0x0B, 0x1E));
    EXPECT_GT(compare(base, recoloured).differingFraction, 0.5);
    // A ground 16 levels darker passes the block test but not the mean.
    QImage dimmed = base;
    dimmed.fill(QColor(0xEB, 0xEA, 0xE7));
    EXPECT_GE(compare(base, dimmed).meanDifference, 2.0);
}
