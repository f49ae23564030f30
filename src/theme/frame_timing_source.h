#pragma once

#include "theme/frame_timing.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <functional>

// Measures real frames of the widget windows. Qt Widgets has no frame-timing report, so a
// frame is taken to be the handling of one update request of a top-level window, the step
// in which Qt lays out, paints every dirty widget and flushes the backing store. The
// source watches for it with an application event filter, times the delivery of the event
// and hands each frame to the callback as a batch of one (build = the whole step; Qt does
// painting and flushing in that one step on the UI thread, so raster is reported as zero
// length at its end). The filter exists only while a callback is registered.
class FrameTimingSource : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QList<FrameTiming>&)>;

    static FrameTimingSource& instance();

    void setCallback(Callback callback);
    void clearCallback();
    bool hasCallback() const { return static_cast<bool>(_callback); }
    qint64 nowUs() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FrameTimingSource();
    Callback _callback;
    QElapsedTimer _clock;
    int _depth = 0;
};
