/*
 * Measures the time since the last yield and gives up control once the budget is spent, through
 * the injected callback or else one event-loop turn.
 */
#include "services/perf/cooperative_pacer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

CooperativePacer::CooperativePacer() { _stopwatch.start(); }

CooperativePacer::CooperativePacer(MicrosSource elapsedMicros, Yield yield)
    : _source(std::move(elapsedMicros)), _yield(std::move(yield))
{
    _stopwatch.start();
    _startedAt = _source ? _source() : 0;
}

std::int64_t CooperativePacer::elapsed() const
{
    if (_source)
        return _source() - _startedAt;
    return _stopwatch.nsecsElapsed() / 1000;
}

bool CooperativePacer::breathe()
{
    if (elapsed() < kBudgetMicros)
        return false;
    if (_yield)
        _yield();
    else
        yieldOneTurn();
    // Counting restarts after the yield, so time spent handling events is not charged to the next
    // slice.
    if (_source)
        _startedAt = _source();
    else
        _stopwatch.restart();
    return true;
}

void CooperativePacer::yieldOneTurn()
{
    if (QCoreApplication::instance() && QAbstractEventDispatcher::instance(QThread::currentThread())) {
        QEventLoop loop;
        // Queued before exec, so the loop quits even when no other event is waiting.
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
        return;
    }
    QThread::yieldCurrentThread();
}
