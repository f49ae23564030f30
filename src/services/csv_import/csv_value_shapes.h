#pragma once

#include <QString>
#include <QStringView>

// The value tests shared by the dialect analysis and the column proposer. Digits are
// ASCII digits; white space is the application's trim set (Unicode White_Space and
// U+FEFF). The texts are tested as given (callers trim first).
class CsvValueShapes {
public:
    static bool isAsciiDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }
    static bool isAsciiLetter(char16_t c) noexcept { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
    // A to Z, a to z, or any unit above 127.
    static bool isLetterLike(char16_t c) noexcept { return isAsciiLetter(c) || c > 127; }
    static bool isAllAsciiDigits(QStringView text) noexcept;

    // [+-]?digits, optionally followed by "." or "," and more digits.
    static bool looksLikeNumber(QStringView text) noexcept;
    // 1-4 digits, separator, 1-2 digits, separator, 1-4 digits ("-", "/" or "."), then
    // the end or a white-space unit followed by anything on the same line.
    static bool looksLikeDate(QStringView text) noexcept;
    // One "@", no white space, something before it, and a "." with something on both
    // sides after it.
    static bool looksLikeEmail(QStringView text) noexcept;
    // After removing white space, "(", ")", "+", "." and "-": 7 to 15 digits.
    static bool looksLikePhone(QStringView text) noexcept;
    // Number, date, e-mail or phone; the empty text is not a value.
    static bool looksLikeValue(QStringView text) noexcept;

    // Lower case with every run of characters other than a-z and 0-9 removed
    // ("Mobile No." gives "mobileno").
    static QString normalizedLabel(QStringView text);
};
