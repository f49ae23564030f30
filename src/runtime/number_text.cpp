#include "runtime/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {
int copyLiteral(char* buffer, const char* text)
{
    const int n = int(std::strlen(text));
    std::memcpy(buffer, text, size_t(n));
    return n;
}
}  // namespace

int NumberText::formatReal(double value, char* buffer) noexcept
{
    if (std::isnan(value))
        return copyLiteral(buffer, "NaN");
    if (std::isinf(value))
        return copyLiteral(buffer, value < 0 ? "-Infinity" : "Infinity");
    if (value == 0)
        return copyLiteral(buffer, std::signbit(value) ? "-0.0" : "0.0");

    // std::to_chars without a precision gives the shortest digits that read back
    // to the same double, choosing the closest (then even) digits among equally
    // short ones, which is the digit choice ECMAScript prescribes. Only the
    // layout differs, so take the digits and the exponent and lay them out anew.
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    char digits[20];
    int k = 0;  // number of significant digits
    const char* p = sci;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            digits[k++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exponent);
    const int n = exponent + 1;  // value = 0.digits * 10^n

    char* out = buffer;
    if (value < 0)
        *out++ = '-';
    if (k <= n && n <= 21) {
        // Integral: the digits, n - k zeros, and ".0" to mark a real.
        std::memcpy(out, digits, size_t(k));
        out += k;
        for (int i = k; i < n; ++i)
            *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (0 < n && n <= 21) {
        std::memcpy(out, digits, size_t(n));
        out += n;
        *out++ = '.';
        std::memcpy(out, digits + n, size_t(k - n));
        out += k - n;
    } else if (-6 < n && n <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = 0; i < -n; ++i)
            *out++ = '0';
        std::memcpy(out, digits, size_t(k));
        out += k;
    } else {
        *out++ = digits[0];
        if (k > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, size_t(k - 1));
            out += k - 1;
        }
        *out++ = 'e';
        *out++ = n - 1 < 0 ? '-' : '+';
        out = std::to_chars(out, out + 4, std::abs(n - 1)).ptr;
    }
    return int(out - buffer);
}

int NumberText::formatInteger(std::int64_t value, char* buffer) noexcept
{
    return int(std::to_chars(buffer, buffer + MaxRealLength, value).ptr - buffer);
}

QString NumberText::realText(double value)
{
    char buffer[MaxRealLength];
    return QString::fromLatin1(buffer, formatReal(value, buffer));
}

QString NumberText::integerText(std::int64_t value)
{
    char buffer[MaxRealLength];
    return QString::fromLatin1(buffer, formatInteger(value, buffer));
}

void NumberText::appendReal(QByteArray& out, double value)
{
    char buffer[MaxRealLength];
    out.append(buffer, formatReal(value, buffer));
}

void NumberText::appendInteger(QByteArray& out, std::int64_t value)
{
    char buffer[MaxRealLength];
    out.append(buffer, formatInteger(value, buffer));
}

QString NumberText::fixedText(double value, int digits)
{
    if (!std::isfinite(value)) {
        char buffer[MaxRealLength];
        return QString::fromLatin1(buffer, formatReal(value, buffer));
    }
    digits = digits < 0 ? 0 : (digits > 20 ? 20 : digits);
    // 309 integral digits, a sign, a point and 60 decimals at most.
    char buffer[400];
    // A tie at `digits` decimals has an exact expansion that ends one place further in a 5. The
    // expansion is read to 60 decimals: a double of an amount that is not a tie differs from
    // the tie well before that.
    constexpr int kExact = 60;
    auto longer = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, kExact);
    char* point = std::find(buffer, longer.ptr, '.');
    char* tieDigit = point + 1 + digits;
    const bool tie = tieDigit < longer.ptr && *tieDigit == '5' && std::all_of(tieDigit + 1, longer.ptr, [](char c) { return c == '0'; });
    if (tie) {
        char* end = digits == 0 ? point : tieDigit; // drop the 5 (and the point for no decimals)
        char* q = end - 1;                          // then add one unit in the last kept place
        while (q >= buffer && (*q == '9' || *q == '.')) {
            if (*q == '9')
                *q = '0';
            --q;
        }
        QByteArray text(buffer, int(end - buffer));
        if (q < buffer || *q == '-')
            text.insert(int(q + 1 - buffer), '1');
        else
            text[int(q - buffer)] = char(*q + 1);
        return QString::fromLatin1(text);
    }
    auto exact = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return QString::fromLatin1(buffer, int(exact.ptr - buffer));
}
