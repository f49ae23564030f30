/*
 * Evaluates a damped spring in closed form, without stepping from frame to frame. The constructor
 * picks the damping case and solves for the constants that match the starting offset and velocity.
 * x and dx read them for a given time, and isDone tests both results against one tolerance.
 */
#include "theme/spring_simulation.h"

#include <cmath>

SpringSimulation::SpringSimulation(const SpringDescription& s, double start, double target, double velocity,
                                   double tolerance)
    : _target(target), _tolerance(tolerance)
{
    const double distance = start - target;
    // With the default spring this is 41 * 41 - 4 * 1 * 420 = 1, so it is just overdamped, with
    // _r1 = -21 and _r2 = -20.
    const double cmk = s.damping * s.damping - 4 * s.mass * s.stiffness;
    if (cmk == 0.0) {
        _kind = Kind::critical;
        _r = -s.damping / (2.0 * s.mass);
        _c1 = distance;
        _c2 = velocity - _r * distance;
    } else if (cmk > 0.0) {
        _kind = Kind::over;
        _r1 = (-s.damping - std::sqrt(cmk)) / (2.0 * s.mass);
        _r2 = (-s.damping + std::sqrt(cmk)) / (2.0 * s.mass);
        // Solves _c1 + _c2 = distance and _c1 * _r1 + _c2 * _r2 = velocity. From 0 to 1 at rest
        // with the default spring, _c2 is -21 and _c1 is 20, so x(0) = 1 + 20 - 21 = 0.
        _c2 = (velocity - _r1 * distance) / (_r2 - _r1);
        _c1 = distance - _c2;
    } else {
        _kind = Kind::under;
        _w = std::sqrt(4.0 * s.mass * s.stiffness - s.damping * s.damping) / (2.0 * s.mass);
        _r = -s.damping / (2.0 * s.mass);
        _c1 = distance;
        _c2 = (velocity - _r * distance) / _w;
    }
}

double SpringSimulation::x(double t) const
{
    switch (_kind) {
    case Kind::critical:
        return _target + (_c1 + _c2 * t) * std::exp(_r * t);
    case Kind::over:
        return _target + _c1 * std::exp(_r1 * t) + _c2 * std::exp(_r2 * t);
    case Kind::under:
        return _target + std::exp(_r * t) * (_c1 * std::cos(_w * t) + _c2 * std::sin(_w * t));
    }
    return _target;
}

double SpringSimulation::dx(double t) const
{
    switch (_kind) {
    case Kind::critical: {
        const double power = std::exp(_r * t);
        return _r * (_c1 + _c2 * t) * power + _c2 * power;
    }
    case Kind::over:
        return _c1 * _r1 * std::exp(_r1 * t) + _c2 * _r2 * std::exp(_r2 * t);
    case Kind::under: {
        const double power = std::exp(_r * t);
        const double cosine = std::cos(_w * t);
        const double sine = std::sin(_w * t);
        return power * (_c2 * _w * cosine - _c1 * _w * sine) + _r * power * (_c2 * sine + _c1 * cosine);
    }
    }
    return 0.0;
}

bool SpringSimulation::isDone(double t) const
{
    // Both tests are needed: an underdamped spring crosses its target at speed and is briefly
    // still at each turning point.
    return std::abs(x(t) - _target) < _tolerance && std::abs(dx(t)) < _tolerance;
}
