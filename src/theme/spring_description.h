#pragma once

// A damped spring: mass, stiffness and damping coefficient (SI units, seconds).
struct SpringDescription {
    double mass = 1.0;
    double stiffness = 420.0;
    double damping = 41.0;
    bool operator==(const SpringDescription&) const = default;
};
