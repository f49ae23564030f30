#pragma once

#include "theme/spring_description.h"

// The closed-form motion of a damped spring from a start value and velocity towards a
// target: critically damped, overdamped or underdamped by the sign of c² − 4mk.
class SpringSimulation {
public:
    SpringSimulation(const SpringDescription& spring, double start, double target, double velocity,
                     double tolerance = 1e-3);

    double x(double seconds) const;
    double dx(double seconds) const;
    // Settled: within the distance tolerance of the target and slower than the velocity
    // tolerance.
    bool isDone(double seconds) const;
    double target() const { return _target; }

private:
    enum class Kind { critical, over, under };
    Kind _kind;
    double _target;
    double _tolerance;
    double _r1 = 0, _r2 = 0, _c1 = 0, _c2 = 0, _w = 0, _r = 0;
};
