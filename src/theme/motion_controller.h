#pragma once

#include "theme/spring_description.h"

#include <QObject>
#include <QPointer>

class SpringAnimation;

// An unbounded animation value (it may pass 0..1 while a spring overshoots) with its
// velocity, driven by Qt's animation framework. The focus wipe of text fields and the
// caustic hover of cards each own one.
class MotionController : public QObject {
    Q_OBJECT
public:
    explicit MotionController(QObject* parent = nullptr, double initial = 0.0);
    ~MotionController() override;

    double value() const { return _value; }
    double velocity() const { return _velocity; }
    bool isAnimating() const;

    // Jumps to `v`, stopping any motion.
    void setValue(double v);
    // Starts a spring from the current value and velocity towards `target`.
    void animateSpring(const SpringDescription& spring, double target);
    void stop();

Q_SIGNALS:
    void valueChanged(double value);
    void settled();

private:
    friend class SpringAnimation;
    void applyFrame(double value, double velocity);

    double _value;
    double _velocity = 0.0;
    QPointer<SpringAnimation> _animation;
};
