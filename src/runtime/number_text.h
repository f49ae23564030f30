#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// Text forms of numbers shared by every writer of JSON and of stored values.
//
// A real is written as the shortest decimal text that reads back to the same
// double, laid out as ECMAScript's number-to-text conversion does (plain digits
// while the decimal exponent lies from -7 to 20, otherwise "1.5e+21" / "1e-7"),
// with two differences that keep reals apart from integers: an integral value in
// plain form keeps a trailing ".0" (100.0, 2.0), and negative zero is "-0.0".
// Non-finite values are written "NaN", "Infinity" and "-Infinity" (JSON writers
// refuse them before they get here).
class NumberText {
public:
    // Longest text formatReal can produce ("-1.2345678901234567e-308", or a
    // 21-digit integral value with sign and ".0"), with room to spare.
    static constexpr int MaxRealLength = 32;

    // Writes the text of value into buffer and returns its length (ASCII, no NUL).
    static int formatReal(double value, char* buffer) noexcept;
    static int formatInteger(std::int64_t value, char* buffer) noexcept;

    static QString realText(double value);
    static QString integerText(std::int64_t value);
    static void appendReal(QByteArray& out, double value);
    static void appendInteger(QByteArray& out, std::int64_t value);

    // `value` with exactly `digits` decimals (0..20), no grouping: the exact decimal value
    // of the double rounded to the nearest, an exact tie away from zero (2.125 gives
    // "2.13", 2.675, which is stored below 2.675, gives "2.67"). Non-finite values as above.
    static QString fixedText(double value, int digits);
};
