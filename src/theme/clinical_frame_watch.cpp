/*
 * Counts slow frames over a sample and, once the sample is full, gives a single verdict that may
 * lower the tier. start() resets the shared counters and may register onTimings with the frame
 * source; onTimings adds up batches, stops the watch and hands a lower tier to TierScope.
 */
#include "theme/clinical_frame_watch.h"

#include "runtime/debug_log.h"
#include "theme/frame_timing_source.h"
#include "theme/tier_scope.h"

namespace {
struct WatchState {
    bool running = false;
    int counted = 0;
    int slow = 0;
    ClinicalTier startTier = ClinicalTier::gem;
    // Remembers whether start() registered a callback, so that stop() clears only one set by this
    // watch.
    bool registered = false;
    bool useSource = true;
};

WatchState& state()
{
    static WatchState s;
    return s;
}
} // namespace

void ClinicalFrameWatch::setUseFrameSource(bool use)
{
    state().useSource = use;
}

void ClinicalFrameWatch::start(ClinicalTier tier)
{
    WatchState& s = state();
    // A second start leaves the running counts alone, and lite has no lower tier to fall to.
    if (s.running || tier == ClinicalTier::lite)
        return;
    s.running = true;
    s.counted = 0;
    s.slow = 0;
    s.startTier = tier;
    if (s.useSource) {
        FrameTimingSource::instance().setCallback(&ClinicalFrameWatch::onTimings);
        s.registered = true;
    }
}

void ClinicalFrameWatch::stop()
{
    WatchState& s = state();
    if (s.registered) {
        FrameTimingSource::instance().clearCallback();
        s.registered = false;
    }
    s.running = false;
}

bool ClinicalFrameWatch::isRunning()
{
    return state().running;
}

int ClinicalFrameWatch::countedFrames()
{
    return state().counted;
}

int ClinicalFrameWatch::slowFrames()
{
    return state().slow;
}

void ClinicalFrameWatch::onTimings(const QList<FrameTiming>& batch)
{
    WatchState& s = state();
    if (!s.running)
        return;
    for (const FrameTiming& frame : batch) {
        // A batch is counted whole, so the total can pass 90: three batches of 40 give a verdict
        // over 120 frames.
        ++s.counted;
        if (frame.buildUs() + frame.rasterUs() > slowFrameUs)
            ++s.slow;
    }
    if (s.counted < sampleFrames)
        return;
    // Ends the watch before the verdict, so later batches are ignored; the counts stay readable
    // until the next start.
    stop();
    // slow / counted >= 0.12, in integers so that exactly 12 % counts.
    ClinicalTier next = s.startTier;
    // With 90 frames, 11 slow ones demote (1100 >= 1080) and 10 do not (1000).
    if (static_cast<qint64>(s.slow) * 100 >= static_cast<qint64>(s.counted) * 12)
        next = ClinicalTiers::lower(s.startTier);
    if (next == s.startTier)
        return;
    HV_DEBUG("[Tier] ", QStringLiteral("demoted %1 -> %2 (%3/%4 frames over %5ms)")
                            .arg(ClinicalTiers::name(s.startTier), ClinicalTiers::name(next))
                            .arg(s.slow)
                            .arg(s.counted)
                            .arg(16));
    TierScope::demote(next);
}
