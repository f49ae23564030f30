#pragma once

#include "runtime/argument_error.h"

// An argument whose value (a length, a count, an integer) lies outside the range
// its operation accepts. A programming error of the caller, like ArgumentError;
// name() is the argument ("value.length", "length").
class RangeError : public ArgumentError {
public:
    RangeError(QString name, QString message) : ArgumentError(std::move(name), std::move(message)) {}
    const char* typeName() const noexcept override { return "RangeError"; }

    // The message for a value outside [minimum, maximum].
    static RangeError outside(QString name, qint64 minimum, qint64 maximum)
    {
        return RangeError(std::move(name), QStringLiteral("must be in the range %1..%2").arg(minimum).arg(maximum));
    }
};
