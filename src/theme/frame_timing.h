#pragma once

#include <QtGlobal>

// The timings of one frame in microseconds of a monotonic clock: building (layout and
// painting the widgets) and rasterising (flushing to the screen).
struct FrameTiming {
    qint64 buildStartUs = 0;
    qint64 buildFinishUs = 0;
    qint64 rasterStartUs = 0;
    qint64 rasterFinishUs = 0;

    qint64 buildUs() const { return buildFinishUs - buildStartUs; }
    qint64 rasterUs() const { return rasterFinishUs - rasterStartUs; }
    qint64 totalUs() const { return buildUs() + rasterUs(); }
};
