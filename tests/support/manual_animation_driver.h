#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>

// Drives Qt's animations by a clock the test moves, so that animations are checked at
// exact times instead of by waiting.
class ManualAnimationDriver : public QAnimationDriver {
public:
    ManualAnimationDriver() { install(); }
    ~ManualAnimationDriver() override { uninstall(); }

    qint64 elapsed() const override { return _now; }
    // Moves the clock in steps of at most 16 ms (one frame), ticking the animations.
    void advance(int ms)
    {
        // Animations that were just started register with the timer from the event loop.
        QCoreApplication::processEvents();
        while (ms > 0) {
            const int step = ms > 16 ? 16 : ms;
            _now += step;
            ms -= step;
            QAnimationDriver::advance();
            QCoreApplication::processEvents();
        }
    }

protected:
    // Qt's animation timer counts from zero again each time the driver starts.
    void start() override
    {
        _now = 0;
        QAnimationDriver::start();
    }

private:
    qint64 _now = 0;
};
