/*
 * Parses a whole JSON text in one forward pass over its bytes. The parser keeps one position and a
 * stack of open containers; a scalar or a closed container becomes the current value, which goes
 * to the container on top of the stack or, when none is open, becomes the result. Helpers return
 * false after recording a refusal, and the callers pass that false straight up to run(), which
 * turns it into an error and an offset. Number and string helpers move the shared position only
 * once their token is accepted, apart from stepping over a string's opening quote.
 */
#include "runtime/json_reader.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_byte_scan.h"
#include "runtime/utf8_codec.h"

#include <charconv>
#include <cstring>

namespace {
using Byte = unsigned char;
using Error = JsonReader::Error;

inline bool isWhite(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(Byte c) { return c >= '0' && c <= '9'; }

struct Refusal {
    Error error;
    const Byte* at;
};

// Serves one text: run() uses up the position and the refusal, so another read needs a new Parser.
class Parser {
public:
    Parser(const Byte* begin, const Byte* end, int maxDepth) : _begin(begin), _p(begin), _end(end), _maxDepth(maxDepth) {}

    JsonReader::Result run()
    {
        JsonReader::Result result;
        if (!parseDocument(result.value)) {
            // A refused text gives a null value, so a caller cannot mistake a partly built
            // document for a result.
            result.value = JsonValue();
            result.error = _refusal.error;
            result.errorOffset = qsizetype(_refusal.at - _begin);
        }
        return result;
    }

private:
    // One open container. An object collects into object, with key naming the member whose value
    // is being read; an array collects into values and leaves the other two empty.
    struct Frame {
        bool isObject;
        std::vector<JsonValue> values;
        JsonObject object;
        QString key;
    };

    // Returns false so that a caller can record the refusal and leave in one statement.
    bool fail(Error e, const Byte* at)
    {
        _refusal = {e, at};
        return false;
    }
    // Running out of bytes is reported as UnexpectedEnd whatever the caller expected, which tells
    // a cut-off text from a wrong one.
    bool failHere(Error e) { return fail(_p < _end ? e : Error::UnexpectedEnd, _p); }
    void skipWhite()
    {
        while (_p < _end && isWhite(*_p))
            ++_p;
    }

    // The outer loop reads the start of one value; the inner loop stores a finished value and
    // closes containers. A continue in the outer loop means a container was opened and its first
    // value comes next; a break from the inner loop means a comma was read and another value must
    // follow.
    bool parseDocument(JsonValue& out)
    {
        std::vector<Frame> stack;
        JsonValue value;
        for (;;) {
            // A value is expected here.
            skipWhite();
            if (_p >= _end)
                return fail(Error::UnexpectedEnd, _p);
            const Byte c = *_p;
            if (c == '{' || c == '[') {
                // The stack holds the containers already open, so with a limit of 1 the top
                // container passes at size 0 and one inside it is refused at size 1. The test
                // comes before the check for an empty container, so [] counts towards the depth
                // too.
                if (int(stack.size()) >= _maxDepth)
                    return fail(Error::DepthExceeded, _p);
                ++_p;
                skipWhite();
                if (c == '{') {
                    // An empty container is complete at once and needs no frame. A closing bracket
                    // is accepted without a preceding value only here, so a trailing comma is
                    // refused: after "[1," the outer loop finds ] where a value must start, and
                    // after a comma in an object parseKey finds } instead of a quote.
                    if (_p < _end && *_p == '}') {
                        ++_p;
                        value = JsonObject();
                    } else {
                        stack.push_back(Frame{true, {}, JsonObject(), QString()});
                        if (!parseKey(stack.back().key))
                            return false;
                        continue;
                    }
                } else {
                    if (_p < _end && *_p == ']') {
                        ++_p;
                        value = JsonArray();
                    } else {
                        stack.push_back(Frame{false, {}, JsonObject(), QString()});
                        continue;
                    }
                }
            } else if (c == '"') {
                QString s;
                if (!parseString(s))
                    return false;
                value = std::move(s);
            } else if (c == '-' || isDigit(c)) {
                if (!parseNumber(value))
                    return false;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!parseLiteral(value))
                    return false;
            } else {
                return fail(Error::UnexpectedCharacter, _p);
            }

            // A value is complete: hand it to its container, closing containers
            // for as long as their closing bracket follows.
            for (;;) {
                // With no container open, the value is the whole document, and only white space
                // may follow it.
                if (stack.empty()) {
                    skipWhite();
                    if (_p != _end)
                        return fail(Error::UnexpectedCharacter, _p);
                    out = std::move(value);
                    return true;
                }
                // This reference lasts until pop_back; the closing branches therefore move the
                // contents into value first.
                Frame& top = stack.back();
                skipWhite();
                if (top.isObject) {
                    // The member must be stored before the next parseKey, which writes the
                    // following key into the same top.key.
                    top.object.insert(top.key, std::move(value));
                    if (_p < _end && *_p == ',') {
                        ++_p;
                        skipWhite();
                        if (!parseKey(top.key))
                            return false;
                        break;
                    }
                    if (_p < _end && *_p == '}') {
                        ++_p;
                        value = std::move(top.object);
                        stack.pop_back();
                        // The closed container is now itself a finished value, so the loop goes
                        // round to hand it to its parent: in [[1]] the second ] is handled here
                        // without returning to the outer loop.
                        continue;
                    }
                    return failHere(Error::UnexpectedCharacter);
                }
                top.values.push_back(std::move(value));
                if (_p < _end && *_p == ',') {
                    ++_p;
                    break;
                }
                if (_p < _end && *_p == ']') {
                    ++_p;
                    value = JsonArray(std::move(top.values));
                    stack.pop_back();
                    continue;
                }
                return failHere(Error::UnexpectedCharacter);
            }
        }
    }

    // A member's key and its colon; leaves the position before the value.
    bool parseKey(QString& key)
    {
        if (_p >= _end || *_p != '"')
            return failHere(Error::UnexpectedCharacter);
        if (!parseString(key))
            return false;
        skipWhite();
        if (_p >= _end || *_p != ':')
            return failHere(Error::UnexpectedCharacter);
        ++_p;
        return true;
    }

    bool parseLiteral(JsonValue& out)
    {
        const auto matches = [&](const char* word) {
            const size_t n = std::strlen(word);
            // The length is compared first so that memcmp stays within the text. Only the word
            // itself is matched; in "truex" the x is left for the caller, which refuses it as an
            // unexpected character.
            return size_t(_end - _p) >= n && std::memcmp(_p, word, n) == 0;
        };
        if (matches("true")) {
            out = true;
            _p += 4;
        } else if (matches("false")) {
            out = false;
            _p += 5;
        } else if (matches("null")) {
            out = nullptr;
            _p += 4;
        } else {
            return fail(Error::InvalidLiteral, _p);
        }
        return true;
    }

    // Past one or more digits at p; false, with p where it was, when none stands there.
    bool skipDigits(const Byte*& p) const
    {
        if (p >= _end || !isDigit(*p))
            return false;
        do
            ++p;
        while (p < _end && isDigit(*p));
        return true;
    }

    // Finds the end of the literal by the JSON grammar first and converts afterwards, because
    // from_chars follows its own grammar and also takes forms such as "inf". A leading zero ends
    // the integer part, so "01" yields 0 and the caller then refuses the 1.
    bool parseNumber(JsonValue& out)
    {
        const Byte* start = _p;
        const Byte* p = _p;
        if (*p == '-')
            ++p;
        // The integer part is a lone zero or digits without a leading zero.
        if (p < _end && *p == '0')
            ++p;
        else if (!skipDigits(p))
            return fail(Error::InvalidNumber, start);
        bool integral = true;
        if (p < _end && *p == '.') {
            ++p;
            if (!skipDigits(p))
                return fail(Error::InvalidNumber, start);
            integral = false;
        }
        if (p < _end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < _end && (*p == '+' || *p == '-'))
                ++p;
            if (!skipDigits(p))
                return fail(Error::InvalidNumber, start);
            integral = false;
        }
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p);
        if (integral) {
            std::int64_t i = 0;
            const auto r = std::from_chars(first, last, i);
            // An integer too large for 64 bits fails here and goes on to the conversion below:
            // 9223372036854775808 becomes a real.
            if (r.ec == std::errc() && r.ptr == last) {
                out = JsonValue(static_cast<long long>(i));
                _p = p;
                return true;
            }
        }
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        if (r.ptr != last)
            return fail(Error::InvalidNumber, start);
        // from_chars reports the same code for too large and too small and leaves d unchanged, so
        // the literal's text has to decide between them.
        if (r.ec == std::errc::result_out_of_range) {
            if (!isUnderflow(start, p))
                return fail(Error::NumberOutOfRange, start);
            // A vanishing negative number keeps its sign: -1e-400 reads as -0.0.
            d = *start == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return fail(Error::InvalidNumber, start);
        }
        out = d;
        _p = p;
        return true;
    }

    // For a number literal that does not fit a double: true when its magnitude is
    // below one (it underflowed), false when it overflowed.
    static bool isUnderflow(const Byte* p, const Byte* end)
    {
        if (*p == '-')
            ++p;
        long long magnitude = 0;  // decimal exponent of the leading significant digit
        bool seenSignificant = false;
        bool inFraction = false;
        long long intDigits = 0, leadingFractionZeros = 0;
        for (; p < end && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                inFraction = true;
                continue;
            }
            if (!inFraction) {
                if (seenSignificant || *p != '0') {
                    seenSignificant = true;
                    ++intDigits;
                }
            } else if (!seenSignificant) {
                if (*p == '0')
                    ++leadingFractionZeros;
                else
                    seenSignificant = true;
            }
        }
        // The power of ten of the first significant digit. 123 has three integer digits and gives
        // 2; 0.001 has two zeros after the point and gives -3. Adding the written exponent settles
        // the case: 0.001e-400 gives -403, an underflow, and 1e400 gives 400, an overflow.
        magnitude = intDigits > 0 ? intDigits - 1 : -(leadingFractionZeros + 1);
        long long exponent = 0;
        if (p < end) {
            ++p;
            const bool negative = *p == '-';
            if (*p == '+' || *p == '-')
                ++p;
            for (; p < end; ++p) {
                // Digits stop counting once the value reaches a thousand million, so an exponent
                // of any length stays far within long long and still dominates the sum for
                // ordinary literals.
                if (exponent < 1'000'000'000)
                    exponent = exponent * 10 + (*p - '0');
            }
            if (negative)
                exponent = -exponent;
        }
        return magnitude + exponent < 0;
    }

    // Takes one of two paths. A string made only of plain bytes is copied in one step; any other
    // is measured up to its closing quote and then decoded piece by piece. Either way the position
    // ends just after the closing quote.
    bool parseString(QString& out)
    {
        const Byte* const start = ++_p;  // after the opening quote
        const Byte* p = JsonByteScan::skipPlain(start, _end);
        if (p < _end && *p == '"') {
            // The bytes up to p are plain ASCII, so reading them as Latin-1 gives the same text as
            // UTF-8.
            out = QString::fromLatin1(reinterpret_cast<const char*>(start), qsizetype(p - start));
            _p = p + 1;
            return true;
        }
        // Escapes, non-ASCII or a fault. Find the closing quote first: the text
        // has at most one UTF-16 unit per byte, so it is decoded in place.
        const Byte* close = p;
        // The search can start at p, since the plain bytes before it hold no quote or backslash.
        for (;;) {
            close = static_cast<const Byte*>(std::memchr(close, '"', size_t(_end - close)));
            if (!close)
                return fail(Error::UnexpectedEnd, _end);
            // Escaped when an odd number of backslashes stands before it.
            const Byte* b = close;
            // Counting backwards stops at the start of the string. One backslash before the quote
            // escapes it and the search goes on; two are an escaped backslash, so the quote closes
            // the string.
            while (b > start && b[-1] == '\\')
                --b;
            if ((close - b) % 2 == 0)
                break;
            ++close;
        }
        QString s(qsizetype(close - start), Qt::Uninitialized);
        char16_t* const w0 = reinterpret_cast<char16_t*>(s.data());
        char16_t* w = w0;
        // Copies the plain start that the first scan already passed, so it is not examined again.
        for (const Byte* q = start; q < p; ++q)
            *w++ = *q;
        while (p < close) {
            const Byte* run = JsonByteScan::skipPlain(p, close);
            for (; p < run; ++p)
                *w++ = *p;
            if (p == close)
                break;
            const Byte c = *p;
            // A control character must be written as an escape; a raw tab or line break is refused
            // at its own offset.
            if (c < 0x20)
                return fail(Error::InvalidString, p);
            if (c == '\\') {
                // Reading one byte ahead stays within the text, because close itself points at a
                // real byte.
                const Byte e = p[1];
                switch (e) {
                case '"': *w++ = u'"'; break;
                case '\\': *w++ = u'\\'; break;
                case '/': *w++ = u'/'; break;
                case 'b': *w++ = u'\b'; break;
                case 'f': *w++ = u'\f'; break;
                case 'n': *w++ = u'\n'; break;
                case 'r': *w++ = u'\r'; break;
                case 't': *w++ = u'\t'; break;
                case 'u': {
                    // The escape takes six bytes: backslash, u and four hex digits. Four are
                    // skipped in this case and the other two by the step shared with the short
                    // escapes.
                    if (close - p < 6)
                        return fail(Error::InvalidString, p);
                    const int v = ByteCodecs::hexQuadValue(p + 2);
                    if (v < 0)
                        return fail(Error::InvalidString, p);
                    *w++ = char16_t(v);  // as written: a lone surrogate stays
                    p += 4;
                    break;
                }
                default:
                    return fail(Error::InvalidString, p);
                }
                p += 2;
                continue;
            }
            char32_t cp;
            int n;
            if (Utf8Codec::readSequence(p, close, cp, n) != Utf8Codec::Status::Ok)
                return fail(Error::InvalidUtf8, p);
            w += Utf8Codec::putUtf16(cp, w);
            p += n;
        }
        // Cuts off the units reserved but not written.
        s.truncate(qsizetype(w - w0));
        out = std::move(s);
        _p = close + 1;
        return true;
    }

    const Byte* _begin;
    // The next byte to read; it stays between _begin and _end.
    const Byte* _p;
    const Byte* _end;
    int _maxDepth;
    Refusal _refusal{Error::None, nullptr};
};
}  // namespace

JsonReader::Result JsonReader::read(QByteArrayView utf8)
{
    return read(utf8, Options{DefaultMaxDepth});
}

// Strings are copied out of the bytes, so the view has to stay valid only during this call.
JsonReader::Result JsonReader::read(QByteArrayView utf8, const Options& options)
{
    const auto* begin = reinterpret_cast<const Byte*>(utf8.data());
    return Parser(begin, begin + utf8.size(), options.maxDepth).run();
}

const char* JsonReader::errorCode(Error error)
{
    switch (error) {
    case Error::None: return "";
    case Error::UnexpectedEnd: return "json_unexpected_end";
    case Error::UnexpectedCharacter: return "json_unexpected_character";
    case Error::InvalidLiteral: return "json_literal_invalid";
    case Error::InvalidNumber: return "json_number_invalid";
    case Error::NumberOutOfRange: return "json_number_out_of_range";
    case Error::InvalidString: return "json_string_invalid";
    case Error::InvalidUtf8: return "json_utf8_invalid";
    case Error::DepthExceeded: return "json_depth_exceeded";
    }
    // Reached only by a value that is none of the enumerators.
    return "json_invalid";
}
