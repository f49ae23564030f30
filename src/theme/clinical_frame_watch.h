#pragma once

#include "theme/clinical_tier.h"
#include "theme/frame_timing.h"

#include <QList>

// Watches the first 90 frames after start-up and lowers the automatic tier one step when at
// least 12 % of them took longer than 16 ms to build and rasterise. One verdict per run:
// the watch never restarts and never promotes.
class ClinicalFrameWatch {
public:
    static constexpr int sampleFrames = 90;
    static constexpr qint64 slowFrameUs = 16000;
    static constexpr double slowRatio = 0.12;

    // Begins watching unless a watch is running or `tier` is lite.
    static void start(ClinicalTier tier);
    static void stop();
    static bool isRunning();
    static int countedFrames();
    static int slowFrames();

    // The frame-timings callback; the toolkit side (FrameTimingSource) calls it, and tests
    // call it with made-up batches.
    static void onTimings(const QList<FrameTiming>& batch);

    // Registers with the real frame source on start (the default) or not (tests feed
    // batches themselves).
    static void setUseFrameSource(bool use);
};
