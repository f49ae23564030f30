#pragma once

#include "theme/spring_description.h"

class MotionController;
class QWidget;

// The single source of animation timing: four named durations (milliseconds), zero under
// reduced motion and capped at 150 ms on the lite tier (the dwell excepted), and the settle
// spring for motion that follows a value.
class AppMotion {
public:
    static constexpr int standardMs = 240;
    static constexpr int quickMs = 150;
    static constexpr int sweepMs = 600;
    static constexpr int dwellMs = 1200;
    static constexpr int liteCapMs = 150;

    // True when the platform asks to disable animations; false without a context.
    static bool isReduced(const QWidget* context);
    static int standardFor(const QWidget* context) { return forTier(context, standardMs); }
    static int quickFor(const QWidget* context) { return forTier(context, quickMs); }
    static int sweepFor(const QWidget* context) { return forTier(context, sweepMs); }
    static int dwellFor(const QWidget* context);
    static int forTier(const QWidget* context, int durationMs);

    static SpringDescription defaultSpring() { return SpringDescription{1.0, 420.0, 41.0}; }

    // Drives `controller` to `target`: at once under reduced motion (returns true, already
    // complete), else along `spring` from its current value and velocity (returns false;
    // the controller signals `settled` when it comes to rest).
    static bool settle(MotionController* controller, const QWidget* context, double target,
                       const SpringDescription& spring = defaultSpring());
};
