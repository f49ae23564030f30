/*
 * Works out the animation time for a widget: zero under reduced motion, the lite-tier cap for
 * longer times, and for value-following motion either a jump or a spring.
 */
#include "theme/app_motion.h"

#include "theme/clinical_tier.h"
#include "theme/motion_controller.h"
#include "theme/reduced_motion_setting.h"
#include "theme/tier_scope.h"

bool AppMotion::isReduced(const QWidget* context)
{
    if (!context)
        return false;
    return ReducedMotionSetting::platformAsksReducedMotion();
}

int AppMotion::dwellFor(const QWidget* context)
{
    return isReduced(context) ? 0 : dwellMs;
}

int AppMotion::forTier(const QWidget* context, int durationMs)
{
    if (isReduced(context))
        return 0;
    // With the 150 ms cap, 240 becomes 150 on the lite tier; 150 skips the tier lookup.
    if (durationMs > liteCapMs && TierScope::of(context) == ClinicalTier::lite)
        return liteCapMs;
    return durationMs;
}

bool AppMotion::settle(MotionController* controller, const QWidget* context, double target,
                       const SpringDescription& spring)
{
    if (!controller)
        return true;
    if (isReduced(context)) {
        controller->setValue(target);
        return true;
    }
    controller->animateSpring(spring, target);
    return false;
}
