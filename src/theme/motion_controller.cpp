/*
 * Keeps one value with its velocity and moves them by a jump or by a spring. animateSpring hands
 * the current state to a SpringAnimation, which reports back through applyFrame. settled is
 * emitted when that animation finishes, or at once when there is nothing to animate.
 */
#include "theme/motion_controller.h"

#include "theme/spring_animation.h"

MotionController::MotionController(QObject* parent, double initial) : QObject(parent), _value(initial) {}

MotionController::~MotionController()
{
    stop();
}

bool MotionController::isAnimating() const
{
    return _animation && _animation->state() == QAbstractAnimation::Running;
}

void MotionController::stop()
{
    if (_animation) {
        // An interrupted spring has not settled: drop the link before stopping it.
        _animation->disconnect(this);
        _animation->stop();
        _animation = nullptr;
    }
}

void MotionController::setValue(double v)
{
    stop();
    _velocity = 0.0;
    if (_value != v) {
        _value = v;
        Q_EMIT valueChanged(v);
    }
}

void MotionController::animateSpring(const SpringDescription& spring, double target)
{
    const double start = _value;
    // stop() leaves the velocity alone, so a new target in mid-flight continues at the current
    // speed.
    const double velocity = _velocity;
    stop();
    SpringSimulation simulation(spring, start, target, velocity);
    if (simulation.isDone(0.0)) {
        _velocity = 0.0;
        if (_value != target) {
            _value = target;
            Q_EMIT valueChanged(target);
        }
        Q_EMIT settled();
        return;
    }
    _animation = new SpringAnimation(this, simulation);
    connect(_animation, &QAbstractAnimation::finished, this, [this] { Q_EMIT settled(); });
    _animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MotionController::applyFrame(double value, double velocity)
{
    // Stored before the signal, so a slot that starts another spring reads value and velocity of
    // the same frame.
    _velocity = velocity;
    if (_value != value) {
        _value = value;
        Q_EMIT valueChanged(value);
    }
}
