/*
 * Converts JSON values to plain text and reads numbers back from text. Both parsers share
 * signedText for trimming and the sign, then demand that the rest of the text be used up, so
 * "12abc" gives nullopt rather than 12. Failure is reported as nullopt, without an exception.
 */
#include "utils/value_text.h"

#include "runtime/number_text.h"
#include "runtime/text_utils.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {
bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// A number's text as both parsers read it: trimmed, with one leading sign noted
// and stepped over.
struct SignedText {
    QString text;
    qsizetype start = 0;
    bool negative = false;
};

SignedText signedText(QStringView text)
{
    SignedText s{TextUtils::trim(text)};
    // One sign at most is stepped over. In "--5" the second one stays and makes the parsers refuse
    // the text.
    if (!s.text.isEmpty() && (s.text[0] == u'+' || s.text[0] == u'-')) {
        s.negative = s.text[0] == u'-';
        s.start = 1;
    }
    return s;
}
}  // namespace

QString ValueText::of(const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::Type::Null:
        // A null on its own is empty text, but inside a list or map it is written as "null", so
        // that its place stays visible: [null, 1] gives "[null, 1]".
        return QString();
    case JsonValue::Type::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case JsonValue::Type::Integer:
        return QString::number(value.toInteger());
    case JsonValue::Type::Real:
        return realText(value.toReal());
    case JsonValue::Type::String:
        // Strings are copied without quotes or escapes, also inside lists and maps, so the text
        // form of a container is not JSON.
        return *value.stringPtr();
    case JsonValue::Type::Array: {
        QString out = QStringLiteral("[");
        bool first = true;
        for (const JsonValue& item : value.toArray()) {
            if (!first)
                out += QStringLiteral(", ");
            first = false;
            out += item.isNull() ? QStringLiteral("null") : of(item);
        }
        return out + u']';
    }
    case JsonValue::Type::Object: {
        QString out = QStringLiteral("{");
        bool first = true;
        for (const auto& [key, item] : value.toObject()) {
            if (!first)
                out += QStringLiteral(", ");
            first = false;
            out += key + QStringLiteral(": ") + (item.isNull() ? QStringLiteral("null") : of(item));
        }
        return out + u'}';
    }
    }
    return QString();
}

QString ValueText::realText(double value) { return NumberText::realText(value); }

std::optional<std::int64_t> ValueText::parseInteger(QStringView text)
{
    const SignedText s = signedText(text);
    const QString& t = s.text;
    qsizetype i = s.start;
    const bool negative = s.negative;
    // Catches empty text and a sign on its own.
    if (i >= t.size())
        return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t acc = 0;
    constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
    for (; i < t.size(); ++i) {
        if (!isAsciiDigit(t[i]))
            return std::nullopt;
        const int digit = t[i].unicode() - u'0';
        // Tests for overflow before it can happen. With acc at -922337203685477580, the digit 8
        // passes and reaches the minimum exactly, while for 9 the bound is -922337203685477579 and
        // the text is refused.
        if (acc < (minValue + digit) / 10)
            return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" is refused although
        // the same digits with a minus are accepted.
        if (acc == minValue)
            return std::nullopt;
        return -acc;
    }
    return acc;
}

std::optional<double> ValueText::parseReal(QStringView text)
{
    const SignedText s = signedText(text);
    const QString& t = s.text;
    qsizetype i = s.start;
    const bool negative = s.negative;
    const QStringView rest = QStringView(t).sliced(i);
    // The comparison is case-sensitive, and a sign before NaN is ignored.
    if (rest == u"NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (rest == u"Infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Grammar: digits [ "." digits? ] | "." digits, then an optional exponent.
    std::string ascii;
    ascii.reserve(std::size_t(rest.size()) + 1);
    // std::from_chars takes a leading minus but no plus, so a plus is left out of the copy.
    if (negative)
        ascii += '-';
    qsizetype j = 0;
    int intDigits = 0;
    int fracDigits = 0;
    while (j < rest.size() && isAsciiDigit(rest[j])) {
        ascii += char(rest[j].unicode());
        ++intDigits;
        ++j;
    }
    if (j < rest.size() && rest[j] == u'.') {
        ascii += '.';
        ++j;
        while (j < rest.size() && isAsciiDigit(rest[j])) {
            ascii += char(rest[j].unicode());
            ++fracDigits;
            ++j;
        }
    }
    // Refuses a lone "." or sign, while "5." and ".5" both pass.
    if (intDigits + fracDigits == 0)
        return std::nullopt;
    long exponent = 0;
    if (j < rest.size() && (rest[j] == u'e' || rest[j] == u'E')) {
        ascii += 'e';
        ++j;
        if (j < rest.size() && (rest[j] == u'+' || rest[j] == u'-')) {
            if (rest[j] == u'-')
                ascii += '-';
            ++j;
        }
        int expDigits = 0;
        while (j < rest.size() && isAsciiDigit(rest[j])) {
            ascii += char(rest[j].unicode());
            // Stops growing once it reaches 100000, so a long run of exponent digits cannot
            // overflow. Only its rough size matters below.
            if (exponent < 100000)
                exponent = exponent * 10 + (rest[j].unicode() - u'0');
            ++expDigits;
            ++j;
        }
        if (expDigits == 0)
            return std::nullopt;
        // The only place "e-" can come from is the exponent sign copied above.
        if (ascii.find("e-") != std::string::npos)
            exponent = -exponent;
    }
    if (j != rest.size())
        return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Too large gives an infinity, too small a zero, as a double reading does.
        const bool huge = exponent + intDigits > 0;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative)
            value = -value;
        return value;
    }
    if (res.ec != std::errc() || res.ptr != ascii.data() + ascii.size())
        return std::nullopt;
    return value;
}
