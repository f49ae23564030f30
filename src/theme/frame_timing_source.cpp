/*
 * Times top-level window updates by re-sending each UpdateRequest from inside an application event
 * filter. setCallback installs the filter and clearCallback removes it. In between, eventFilter
 * measures the nested delivery and passes the frame on.
 */
#include "theme/frame_timing_source.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

FrameTimingSource& FrameTimingSource::instance()
{
    static FrameTimingSource* source = new FrameTimingSource();
    return *source;
}

FrameTimingSource::FrameTimingSource()
{
    _clock.start();
}

qint64 FrameTimingSource::nowUs() const
{
    return _clock.nsecsElapsed() / 1000;
}

void FrameTimingSource::setCallback(Callback callback)
{
    const bool had = hasCallback();
    _callback = std::move(callback);
    if (!had && _callback && QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

void FrameTimingSource::clearCallback()
{
    _callback = nullptr;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

bool FrameTimingSource::eventFilter(QObject* watched, QEvent* event)
{
    // sendEvent below runs this filter again for the same event; the depth check lets that inner
    // pass reach the window instead of recursing without end.
    if (event->type() != QEvent::UpdateRequest || _depth > 0 || !_callback)
        return false;
    const bool topLevel = watched->isWindowType() || (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow());
    if (!topLevel)
        return false;
    // Deliver the event now, inside the measurement, and swallow the original delivery.
    ++_depth;
    const qint64 start = nowUs();
    QCoreApplication::sendEvent(watched, event);
    const qint64 finish = nowUs();
    --_depth;
    FrameTiming frame;
    frame.buildStartUs = start;
    frame.buildFinishUs = finish;
    frame.rasterStartUs = finish;
    frame.rasterFinishUs = finish;
    // Calls a copy, so a callback that clears or replaces itself does not destroy the function
    // being run.
    if (Callback cb = _callback)
        cb(QList<FrameTiming>{frame});
    return true;
}
