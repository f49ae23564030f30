/*
 * Checks the durations AppMotion gives a widget, the spring-driven settling of a MotionController,
 * and the spring formulas underneath. The fixture puts a child under an installed tier root and
 * forces reduced motion off, since both settings are process-wide and change AppMotion's answers.
 * Settling runs on a ManualAnimationDriver, so time moves when the test advances it. The two
 * spring tests need no fixture and sample SpringSimulation directly.
 */
#include "theme/app_motion.h"
#include "theme/motion_controller.h"
#include "theme/reduced_motion_setting.h"
#include "theme/spring_simulation.h"
#include "theme/tier_scope.h"

#include "support/manual_animation_driver.h"
#include "support/memory_theme_preference_store.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

namespace {

class AppMotionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReducedMotionSetting::setOverride(false);
        TierScope::resetForTesting();
        TierScope::install(&root);
        child = new QWidget(&root);
    }
    void TearDown() override
    {
        TierScope::uninstall(&root);
        TierScope::resetForTesting();
        ReducedMotionSetting::setOverride(false);
    }
    // TierScope::override stores its value, so a preference store in memory has to stand behind
    // it. Being declared first, it is destroyed last.
    ScopedMemoryPreferences prefs;
    QWidget root;
    QWidget* child = nullptr;
};

} // namespace

TEST_F(AppMotionTest, DurationsByTierAndReducedMotion)
{
    struct Case {
        bool reduced;
        std::optional<ClinicalTier> tier;
        int standard, quick, sweep, dwell;
    };
    // Lite cuts standard and sweep to the quick 150 but leaves dwell at 1200. Reduced motion wins
    // over the tier and makes the four durations 0.
    const Case cases[] = {
        {false, ClinicalTier::gem, 240, 150, 600, 1200},
        {false, ClinicalTier::balanced, 240, 150, 600, 1200},
        {false, ClinicalTier::lite, 150, 150, 150, 1200},
        {true, ClinicalTier::gem, 0, 0, 0, 0},
        {true, ClinicalTier::lite, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ReducedMotionSetting::setOverride(c.reduced);
        TierScope::override(c.tier);
        EXPECT_EQ(AppMotion::standardFor(child), c.standard);
        EXPECT_EQ(AppMotion::quickFor(child), c.quick);
        EXPECT_EQ(AppMotion::sweepFor(child), c.sweep);
        EXPECT_EQ(AppMotion::dwellFor(child), c.dwell);
    }
    // Outside any scope the tier counts as gem: nothing is shortened.
    ReducedMotionSetting::setOverride(false);
    TierScope::override(ClinicalTier::lite);
    QWidget outside;
    EXPECT_EQ(AppMotion::sweepFor(&outside), 600);
    // Without a context there are no platform settings: not reduced.
    ReducedMotionSetting::setOverride(true);
    // The override says reduced at this point, so the false comes from the null context alone.
    EXPECT_FALSE(AppMotion::isReduced(nullptr));
}

TEST_F(AppMotionTest, SettleJumpsUnderReducedMotion)
{
    ReducedMotionSetting::setOverride(true);
    MotionController controller;
    // True means that the value jumped to its target; a started run returns false, as in the next
    // test.
    EXPECT_TRUE(AppMotion::settle(&controller, child, 1.0));
    EXPECT_EQ(controller.value(), 1.0);
    EXPECT_FALSE(controller.isAnimating());
}

TEST_F(AppMotionTest, SettleFollowsTheSpringAndContinuesSmoothlyWhenRetargeted)
{
    ManualAnimationDriver driver;
    MotionController controller;
    bool settled = false;
    QObject::connect(&controller, &MotionController::settled, [&] { settled = true; });
    EXPECT_FALSE(AppMotion::settle(&controller, child, 1.0));
    driver.advance(48);
    const double v48 = controller.value();
    const double speed = controller.velocity();
    EXPECT_GT(v48, 0.0);
    EXPECT_LT(v48, 1.0);
    EXPECT_GT(speed, 0.0);
    // Back towards 0 from the current value with the current velocity: no jump, and the
    // motion first keeps going up.
    AppMotion::settle(&controller, child, 0.0);
    // Compared exactly: retargeting must not touch the value before time moves on.
    EXPECT_EQ(controller.value(), v48);
    driver.advance(16);
    EXPECT_GT(controller.value(), v48 - 0.02);
    // Long enough for the spring to come to rest. The value must then be exactly 0.0, not merely
    // near it.
    driver.advance(1000);
    EXPECT_TRUE(settled);
    EXPECT_EQ(controller.value(), 0.0);
}

TEST(SpringSimulationTest, DefaultSpringIsCriticallyDampedAndNeverOvershoots)
{
    const SpringDescription s = AppMotion::defaultSpring();
    // A ratio of 1 is critical damping; 1.0003 lies just above it, where a spring started at rest
    // does not oscillate.
    EXPECT_NEAR(s.damping / (2 * std::sqrt(s.stiffness * s.mass)), 1.0003, 1e-4);
    SpringSimulation sim(s, 0.0, 1.0, 0.0);
    double last = 0;
    for (double t = 0; t < 1.0; t += 0.004) {
        const double x = sim.x(t);
        EXPECT_LE(x, 1.0 + 1e-9);
        EXPECT_GE(x, last - 1e-12);
        last = x;
    }
    EXPECT_TRUE(sim.isDone(1.0));
    EXPECT_FALSE(sim.isDone(0.05));
}

TEST(SpringSimulationTest, ClosedFormsMatchNumericalIntegration)
{
    // Read as mass, stiffness and damping, these have damping ratios of about 1.0003, exactly 1,
    // 0.29 and 1.42, so the critical, underdamped and overdamped solutions are each exercised.
    const SpringDescription springs[] = {{1, 420, 41}, {1, 100, 20}, {1, 300, 10}, {2, 500, 90}};
    for (const SpringDescription& s : springs) {
        SpringSimulation sim(s, 0.2, 1.0, 3.0);
        double x = 0.2;
        double v = 3.0;
        const double dt = 1e-5;
        for (double t = 0; t < 0.3; t += dt) {
            const double a = (-s.stiffness * (x - 1.0) - s.damping * v) / s.mass;
            // The velocity is updated first and the position uses the new one (semi-implicit
            // Euler), which keeps the oscillating spring stable over some 30000 steps.
            v += a * dt;
            x += v * dt;
        }
        EXPECT_NEAR(sim.x(0.3), x, 1e-3) << s.stiffness << "/" << s.damping;
        EXPECT_NEAR(sim.dx(0.3), v, 1e-2) << s.stiffness << "/" << s.damping;
    }
}
