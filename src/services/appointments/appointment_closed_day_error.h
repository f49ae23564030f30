#pragma once

#include "runtime/argument_error.h"

// The chosen day is one the clinic is closed on. The only failure that says so.
class AppointmentClosedDayError : public ArgumentError {
public:
    explicit AppointmentClosedDayError(QString message) : ArgumentError(QString(), std::move(message)) {}
    const char* typeName() const noexcept override { return "AppointmentClosedDayError"; }
};
