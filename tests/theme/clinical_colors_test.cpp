/*
 * Pins the two palettes, the way one turns into the other, and the gradients built on the brand
 * colours. The transition uses two progress curves over the same t: surfaces run ahead and inks
 * follow, and lerp applies one or the other to each colour. Exact colours are compared as ARGB
 * values, so a change in alpha fails as well.
 */
#include "theme/app_theme.h"
#include "theme/clinical_colors.h"
#include "theme/clinical_prism.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Counts the palette's entries by handing the field list a macro that expands to ++n for each of
// them. A field added to the list changes the count without any edit here.
int colorFieldCount()
{
    int n = 0;
#define HALVYRA_COUNT(name, dark, light, progress) ++n;
    HALVYRA_CLINICAL_COLOR_FIELDS(HALVYRA_COUNT)
#undef HALVYRA_COUNT
    return n;
}

} // namespace

TEST(ClinicalColorsTest, PalettesHoldFortyTwoColoursAndTheGlowOpacity)
{
    EXPECT_EQ(colorFieldCount(), 42);
    const ClinicalColors& d = ClinicalColors::dark();
    const ClinicalColors& l = ClinicalColors::light();
    const struct {
        QColor actual;
        QRgb expected;
    } spots[] = {
        {d.canvas, 0xFF070B1E}, {l.canvas, 0xFFFBFAF7}, {d.scrim, 0x8C03040F}, {l.scrim, 0x66161A3D},
        {d.onAccent, 0xFF0B0D2A}, {l.onAccent, 0xFFFFFFFF}, {d.sheen, 0x1AFFFFFF}, {l.sheen, 0xEBFFFFFF},
        {d.focusRing, 0xFFF59E0B}, {l.infoBorder, 0xFFBED2E2}, {d.hoverGlow, 0x1F818CF8}, {l.recallGround, 0xFFFBE8FC},
    };
    for (const auto& s : spots)
        EXPECT_EQ(s.actual.rgba(), s.expected);
    EXPECT_DOUBLE_EQ(d.glowOpacity, 0.18);
    EXPECT_DOUBLE_EQ(l.glowOpacity, 0.12);
}

TEST(ClinicalColorsTest, ProgressesOfTheChoreography)
{
    // The rows fit s = t / 0.6 and i = (t - 0.3) / 0.7, both clamped to 0..1. At t = 0.45 that is
    // 0.75 and 0.15 / 0.7; -0.5 and 1.5 test the clamping.
    const struct {
        double t, s, i;
    } cases[] = {
        {-0.5, 0, 0}, {0, 0, 0}, {0.3, 0.5, 0}, {0.45, 0.75, 0.15 / 0.7}, {0.6, 1, 0.3 / 0.7}, {0.999, 1, 0.699 / 0.7}, {1, 1, 1}, {1.5, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(ClinicalColors::surfaceProgress(c.t), c.s, 1e-12) << c.t;
        EXPECT_NEAR(ClinicalColors::inkProgress(c.t), c.i, 1e-12) << c.t;
    }
}

TEST(ClinicalColorsTest, SurfacesMoveFirstAndInksFollow)
{
    const ClinicalColors& from = ClinicalColors::light();
    const ClinicalColors& to = ClinicalColors::dark();
    const ClinicalColors at30 = from.lerp(to, 0.3);
    // Surfaces half-way, inks still where they started.
    EXPECT_EQ(at30.canvas, ClinicalColors::lerpColor(from.canvas, to.canvas, 0.5));
    EXPECT_EQ(at30.scrim, ClinicalColors::lerpColor(from.scrim, to.scrim, 0.5));
    EXPECT_EQ(at30.ink, from.ink);
    EXPECT_EQ(at30.focusRing, from.focusRing);
    EXPECT_EQ(at30.onAccent, from.onAccent);
    // The glow opacity moves with the surfaces: half-way from 0.12 to 0.18 is 0.15.
    EXPECT_DOUBLE_EQ(at30.glowOpacity, 0.12 + (0.18 - 0.12) * 0.5);
    const ClinicalColors at60 = from.lerp(to, 0.6);
    EXPECT_EQ(at60.surface, to.surface);
    // The ink progress at 0.6 is (0.6 - 0.3) / 0.7 = 3/7, while the surfaces have already arrived.
    EXPECT_EQ(at60.ink, ClinicalColors::lerpColor(from.ink, to.ink, 3.0 / 7.0));
    // Both ends must give the palettes back exactly, with no rounding left over.
    EXPECT_EQ(from.lerp(to, 0.0), from);
    EXPECT_EQ(from.lerp(to, 1.0), to);
}

TEST(ClinicalColorsTest, ChannelsInterpolateSeparatelyIncludingAlpha)
{
    // fromRgba keeps the alpha, which the QColor constructor taking a QRgb ignores.
    const QColor a = QColor::fromRgba(0x00000000);
    const QColor b = QColor::fromRgba(0xFF8040C8);
    // Half of 0xFF is 127.5 and rounds to 0x80; 0x80, 0x40 and 0xC8 halve to 0x40, 0x20 and 0x64.
    // Mixing premultiplied colours would have kept 8040C8.
    EXPECT_EQ(ClinicalColors::lerpColor(a, b, 0.5).rgba(), 0x80402064u);
    // 0.28 * 255 = 71.4, rounded to 71.
    EXPECT_EQ(ClinicalColors::withOpacity(QColor::fromRgba(0xFF4338CA), 0.28).alpha(), 71);
}

TEST(ClinicalColorsTest, AnotherExtensionOrNoThemeLeavesTheLightPalette)
{
    const ClinicalColors& dark = ClinicalColors::dark();
    // With nothing to move towards, the palette stays as it is whatever t says.
    EXPECT_EQ(dark.lerp(nullptr, 0.5), dark);
    QWidget orphan;
    EXPECT_EQ(ClinicalColors::of(&orphan), ClinicalColors::light());
    EXPECT_EQ(ClinicalColors::of(nullptr), ClinicalColors::light());
}

TEST(ClinicalPrismTest, StopsFollowTheBrightnessAndOpacityScalesAlpha)
{
    EXPECT_EQ(ClinicalPrism::stopsFor(true)[1].rgba(), 0xFFE879F9u);
    EXPECT_EQ(ClinicalPrism::stopsFor(false)[0].rgba(), 0xFF4338CAu);
    EXPECT_EQ(ClinicalPrism::focusGradeStopsFor(false)[2].rgba(), 0xFFB45309u);
    EXPECT_EQ(ClinicalPrism::focusGradeStopsFor(true), ClinicalPrism::stopsFor(true));
    const QLinearGradient g = ClinicalPrism::diagonal(ClinicalPrism::stopsFor(false), QRectF(0, 0, 100, 50), 0.5);
    ASSERT_EQ(g.stops().size(), 3);
    EXPECT_DOUBLE_EQ(g.stops()[1].first, 0.55);
    // Half of 255 is no whole number, so the alpha may be off by a fraction of a step.
    for (const QGradientStop& s : g.stops())
        EXPECT_NEAR(s.second.alphaF(), 0.5, 0.01);
    EXPECT_EQ(g.start(), QPointF(0, 0));
    EXPECT_EQ(g.finalStop(), QPointF(100, 50));
}
