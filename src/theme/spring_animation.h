#pragma once

#include "theme/spring_simulation.h"

#include <QAbstractAnimation>
#include <QPointer>

class MotionController;

// A Qt animation of open length that moves a MotionController along a spring simulation
// and stops itself once the spring has settled.
class SpringAnimation : public QAbstractAnimation {
    Q_OBJECT
public:
    SpringAnimation(MotionController* controller, const SpringSimulation& simulation);
    int duration() const override { return -1; }

protected:
    void updateCurrentTime(int currentTime) override;

private:
    QPointer<MotionController> _controller;
    SpringSimulation _simulation;
};
