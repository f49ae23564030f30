#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

// The lenient readings that stored rows and payloads get: the "text form" of any
// value (what a row's value prints as), and decimal numbers read from text. The
// rules are the ones every older copy of the clinic's data was written with, so
// that a value read back from a peer or an old row means what it meant there.
class ValueText {
public:
    // Text form: null gives the empty text; a string itself; an integer in decimal;
    // a real as realText; a bool "true"/"false"; a list "[a, b]" and a map
    // "{k: v}" of the text forms of their members.
    static QString of(const JsonValue& value);
    // The application's one real text (NumberText): shortest round-trip digits,
    // ".0" on integral values, exponent forms from 1e21 up and below 1e-6.
    static QString realText(double value);
    // A decimal integer: surrounding white space trimmed, an optional sign, ASCII
    // digits only, within the signed 64-bit range.
    static std::optional<std::int64_t> parseInteger(QStringView text);
    // A decimal real: surrounding white space trimmed, an optional sign, digits with
    // an optional fraction and exponent, or "NaN"/"Infinity". Beyond the range of a
    // double the result is an infinity (or zero for a tiny value).
    static std::optional<double> parseReal(QStringView text);
};
