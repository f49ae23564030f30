/*
 * Turns JSON values into one fixed UTF-8 form and accepts incoming bytes only in that form. The
 * writer sorts object members, adds no white space and uses one spelling for each escape. Decoding
 * parses the text, encodes the result again and compares the bytes, so the parser may let white
 * space or needless escapes pass and leave their refusal to that comparison. What the comparison
 * could not report well, such as duplicate members, the parser refuses itself. Reader and writer
 * share the limits on nesting and integers, which must stay equal.
 */
#include "services/security/protocol_v2_canonical_json.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_utils.h"
#include "runtime/utf8_codec.h"
#include "services/security/secret_text.h"

#include <QSet>

#include <algorithm>
#include <optional>

namespace {

// Being noreturn lets functions that return a value end in a call to it, as `object` does.
[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

const char* const kNesting = "Protocol JSON exceeds the nesting limit.";

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void requireNoLoneSurrogate(QStringView s)
{
    const char16_t* p = s.utf16();
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        // All surrogates, D800 to DFFF, share their top five bits: 0xD83D & 0xF800 is 0xD800,
        // while 0x0041 gives 0.
        if ((p[i] & 0xF800) != 0xD800)
            continue;  // not a surrogate: the common case, one test per unit
        // A full pair is stepped over as a whole, so a low half met by the loop itself has no
        // partner.
        if (isHigh(p[i]) && i + 1 < n && isLow(p[i + 1])) {
            ++i;
            continue;
        }
        fail("Protocol strings cannot contain lone surrogates.");
    }
}

// ASCII code units that the writer escapes (controls, quotation mark, backslash).
struct EscapeTable {
    bool escaped[128];
    constexpr EscapeTable() : escaped()
    {
        // DEL (0x7F) is not marked and is written as it stands.
        for (int i = 0; i < 128; ++i)
            escaped[i] = i < 0x20 || i == '"' || i == '\\';
    }
};
constexpr EscapeTable kEscape;

// ---------------------------------------------------------------------------
// Writer: canonical text straight into UTF-8 bytes.

class Writer {
public:
    explicit Writer(QByteArray& out) : _out(out) {}

    // `depth` is the number of containers around this value, 0 for the root. Just arrays and
    // objects test it, so a scalar may still sit inside the deepest container allowed.
    void value(const JsonValue& v, int depth)
    {
        switch (v.type()) {
        case JsonValue::Type::Null:
            _out.append("null", 4);
            return;
        case JsonValue::Type::Bool:
            if (v.toBool())
                _out.append("true", 4);
            else
                _out.append("false", 5);
            return;
        case JsonValue::Type::Integer: {
            const std::int64_t i = v.toInteger();
            // The bounds are symmetric, which matches the parser: it checks the magnitude and
            // applies the sign afterwards.
            if (i < -ProtocolV2CanonicalJson::kMaximumInteger || i > ProtocolV2CanonicalJson::kMaximumInteger)
                fail("Protocol integers must be within the exact JSON range.");
            _out.append(QByteArray::number(qint64(i)));
            return;
        }
        case JsonValue::Type::Real:
            fail("Protocol JSON forbids floating-point values.");
        case JsonValue::Type::String:
            string(*v.stringPtr());
            return;
        case JsonValue::Type::Array: {
            if (depth >= ProtocolV2CanonicalJson::kMaximumNesting)
                fail(kNesting);
            _out.append('[');
            bool first = true;
            for (const JsonValue& element : v.toArray()) {
                if (!first)
                    _out.append(',');
                first = false;
                value(element, depth + 1);
            }
            _out.append(']');
            return;
        }
        case JsonValue::Type::Object: {
            if (depth >= ProtocolV2CanonicalJson::kMaximumNesting)
                fail(kNesting);
            const auto& members = v.toObject().members();
            std::vector<const JsonObject::Member*> sorted;
            sorted.reserve(members.size());
            for (const auto& m : members)
                sorted.push_back(&m);
            // Sorting makes the output independent of insertion order: members added as b, a are
            // written as {"a":…,"b":…}. Another ordering rule would change the bytes, and
            // documents encoded before would no longer be accepted.
            std::sort(sorted.begin(), sorted.end(), [](const JsonObject::Member* a, const JsonObject::Member* b) {
                return TextUtils::lessUtf16(a->first, b->first);
            });
            _out.append('{');
            bool first = true;
            for (const JsonObject::Member* m : sorted) {
                if (!first)
                    _out.append(',');
                first = false;
                string(m->first);
                _out.append(':');
                value(m->second, depth + 1);
            }
            _out.append('}');
            return;
        }
        }
    }

private:
    // Lone surrogates are refused as they are met; the output of a refused string is
    // discarded with the exception, so this is the same as checking first.
    void string(QStringView s)
    {
        static const char hex[] = "0123456789abcdef";
        _out.append('"');
        const char16_t* p = s.utf16();
        const qsizetype n = s.size();
        for (qsizetype i = 0; i < n; ++i) {
            // Runs of printable ASCII (the whole of a base64url member) are copied in one go.
            qsizetype run = i;
            // The test against 0x80 comes first because the table has just 128 entries.
            while (run < n && p[run] < 0x80 && !kEscape.escaped[p[run]])
                ++run;
            if (run > i) {
                // The output grows once for the whole run and is filled directly, instead of being
                // extended unit by unit.
                const qsizetype at = _out.size();
                _out.resize(at + (run - i));
                char* w = _out.data() + at;
                for (qsizetype k = i; k < run; ++k)
                    *w++ = char(p[k]);
                i = run;
                // When the run reached the end there is no unit left, and reading `p[i]` below
                // would go past the string.
                if (i == n)
                    break;
            }
            const char16_t c = p[i];
            switch (c) {
            case 0x08: _out.append("\\b", 2); continue;
            case 0x09: _out.append("\\t", 2); continue;
            case 0x0A: _out.append("\\n", 2); continue;
            case 0x0C: _out.append("\\f", 2); continue;
            case 0x0D: _out.append("\\r", 2); continue;
            case 0x22: _out.append("\\\"", 2); continue;
            case 0x5C: _out.append("\\\\", 2); continue;
            default: break;
            }
            if (c < 0x20) {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                _out.append(esc, 6);
            } else if (c < 0x80) {
                _out.append(char(c));
            } else if (c < 0x800) {
                // Two bytes hold 11 bits: U+00E9 becomes C3 A9.
                _out.append(char(0xC0 | (c >> 6))).append(char(0x80 | (c & 0x3F)));
            } else if (isHigh(c)) {
                if (i + 1 >= n || !isLow(p[i + 1]))
                    fail("Protocol strings cannot contain lone surrogates.");
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98
                // 80. The `++i` consumes the low half, which the next round would otherwise refuse
                // as lone.
                const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(p[++i]) - 0xDC00);
                _out.append(char(0xF0 | (cp >> 18)))
                    .append(char(0x80 | ((cp >> 12) & 0x3F)))
                    .append(char(0x80 | ((cp >> 6) & 0x3F)))
                    .append(char(0x80 | (cp & 0x3F)));
            } else {
                // The branch above consumes the low half of each valid pair, so one that arrives
                // here stands alone.
                if (isLow(c))
                    fail("Protocol strings cannot contain lone surrogates.");
                _out.append(char(0xE0 | (c >> 12))).append(char(0x80 | ((c >> 6) & 0x3F))).append(char(0x80 | (c & 0x3F)));
            }
        }
        _out.append('"');
    }

    QByteArray& _out;
};

// ---------------------------------------------------------------------------
// _StrictJsonParser: recursive descent over the decoded text, depth-bounded.

class StrictJsonParser {
public:
    // Keeps a pointer into the text without copying it, so the text must outlive the parser and
    // stay unchanged.
    explicit StrictJsonParser(QStringView text) : _p(text.utf16()), _n(text.size()) {}

    JsonValue parse()
    {
        skipWhitespace();
        JsonValue v = value(0);
        skipWhitespace();
        // One document holds one value: "1 2" fails here, while white space after the value is
        // passed over.
        if (_i != _n)
            fail("Unexpected trailing JSON data.");
        return v;
    }

private:
    bool atEnd() const { return _i >= _n; }
    char16_t current() const { return _p[_i]; }

    void skipWhitespace()
    {
        while (_i < _n && (_p[_i] == u' ' || _p[_i] == u'\t' || _p[_i] == u'\n' || _p[_i] == u'\r'))
            ++_i;
    }

    JsonValue value(int depth)
    {
        if (atEnd())
            fail("Unexpected end of JSON.");
        switch (current()) {
        case u'"':
            return JsonValue(string());
        case u'[':
            return array(depth);
        case u'{':
            return object(depth);
        case u't':
            literal(u"true", 4);
            return JsonValue(true);
        case u'f':
            literal(u"false", 5);
            return JsonValue(false);
        case u'n':
            literal(u"null", 4);
            return JsonValue();
        // Any other character goes to the number reader, which refuses it if it starts no integer.
        default:
            return integer();
        }
    }

    void literal(const char16_t* word, qsizetype length)
    {
        // The remaining length is checked before the comparison, so a cut-off "tru" is not read
        // past its end. What follows the word is left to the caller: "truex" fails there on the x.
        if (_n - _i < length || !std::equal(word, word + length, _p + _i))
            fail("Invalid JSON value.");
        _i += length;
    }

    JsonValue array(int depth)
    {
        if (depth >= ProtocolV2CanonicalJson::kMaximumNesting)
            fail(kNesting);
        ++_i;  // [
        skipWhitespace();
        std::vector<JsonValue> values;
        // The empty array is settled before the loop. Inside it a value must follow each comma, so
        // "[1,]" fails when `value` meets the bracket.
        if (!atEnd() && current() == u']') {
            ++_i;
            return JsonValue(JsonArray(std::move(values)));
        }
        for (;;) {
            values.push_back(value(depth + 1));
            skipWhitespace();
            if (!atEnd() && current() == u']') {
                ++_i;
                return JsonValue(JsonArray(std::move(values)));
            }
            if (atEnd() || current() != u',')
                fail("Unexpected JSON token.");
            ++_i;
            skipWhitespace();
        }
    }

    JsonValue object(int depth)
    {
        if (depth >= ProtocolV2CanonicalJson::kMaximumNesting)
            fail(kNesting);
        ++_i;  // {
        skipWhitespace();
        JsonObject result;
        if (!atEnd() && current() == u'}') {
            ++_i;
            return JsonValue(result);
        }
        QSet<QString> seen;
        // The condition is tested again after each comma. Both {"a":1,} and {1:2} therefore leave
        // the loop and end in the failure below it.
        while (!atEnd() && current() == u'"') {
            QString key = string();
            if (seen.contains(key))
                fail("Duplicate JSON object member.");
            seen.insert(key);
            skipWhitespace();
            if (atEnd() || current() != u':')
                fail("Unexpected JSON token.");
            ++_i;
            skipWhitespace();
            JsonValue v = value(depth + 1);
            result.insert(key, std::move(v));
            skipWhitespace();
            if (!atEnd() && current() == u'}') {
                ++_i;
                return JsonValue(result);
            }
            if (atEnd() || current() != u',')
                fail("Unexpected JSON token.");
            ++_i;
            skipWhitespace();
        }
        fail("JSON object key must be a string.");
    }

    JsonValue integer()
    {
        const qsizetype start = _i;
        if (current() == u'-') {
            ++_i;
            if (atEnd())
                fail("Invalid JSON number.");
        }
        // A zero must stand alone: "0" passes and "01" is refused.
        if (current() == u'0') {
            ++_i;
            if (!atEnd() && current() >= u'0' && current() <= u'9')
                fail("JSON numbers cannot have leading zeroes.");
        } else {
            if (current() < u'1' || current() > u'9')
                fail("Invalid JSON value.");
            while (!atEnd() && current() >= u'0' && current() <= u'9')
                ++_i;
        }
        // The spelling decides, not the value: "1.0" and "1e3" are refused although both are whole
        // numbers.
        if (!atEnd() && (current() == u'.' || current() == u'e' || current() == u'E'))
            fail("Protocol JSON forbids floating-point values.");
        const bool negative = _p[start] == u'-';
        const qsizetype digitsStart = start + (negative ? 1 : 0);
        // 2^53 - 1 has 16 digits; anything longer is out of range whatever its digits.
        if (_i - digitsStart > 16)
            fail("Protocol integers must be within the exact JSON range.");
        qint64 magnitude = 0;
        // At most 16 digits reach this loop, and 9999999999999999 fits easily in 64 bits, so the
        // sum cannot overflow before the range check.
        for (qsizetype k = digitsStart; k < _i; ++k)
            magnitude = magnitude * 10 + (_p[k] - u'0');
        if (magnitude > ProtocolV2CanonicalJson::kMaximumInteger)
            fail("Protocol integers must be within the exact JSON range.");
        // "-0" yields plain 0, which is encoded as "0", so `decodeAndRequireCanonical` refuses it
        // in the comparison.
        return JsonValue(negative ? -magnitude : magnitude);
    }

    // After a backslash and the letter u: four hex digits.
    char16_t unicodeEscape()
    {
        // The position is already behind the letter u, and a text that ends within the four digits
        // is refused before they are read.
        if (_n - _i < 4)
            fail("Incomplete Unicode escape.");
        const int v = ByteCodecs::hexQuadValue(_p + _i);
        if (v < 0)
            fail("Invalid Unicode escape.");
        _i += 4;
        return char16_t(v);
    }

    QString string()
    {
        ++_i;  // opening quotation mark
        QString out;
        for (;;) {
            const qsizetype runStart = _i;
            // Stops at a quotation mark, a backslash or a control character, so ordinary text is
            // appended a run at a time.
            while (_i < _n && _p[_i] != u'"' && _p[_i] != u'\\' && _p[_i] >= 0x20)
                ++_i;
            if (_i > runStart)
                out.append(reinterpret_cast<const QChar*>(_p + runStart), _i - runStart);
            // Must come before `current()`, which does no bounds check of its own.
            if (atEnd())
                fail("Unterminated JSON string.");
            const char16_t c = current();
            if (c == u'"') {
                ++_i;
                break;
            }
            if (c < 0x20)
                fail("Unescaped control character in JSON.");
            // A backslash.
            if (_i + 1 >= _n)
                fail("Incomplete JSON escape.");
            const char16_t e = _p[_i + 1];
            // Steps over the backslash and its letter together, so `unicodeEscape` starts at the
            // first hex digit.
            _i += 2;
            switch (e) {
            case u'"': out.append(u'"'); break;
            // The writer never escapes a slash, so a document that uses this form parses but then
            // fails the canonical comparison.
            case u'/': out.append(u'/'); break;
            case u'\\': out.append(u'\\'); break;
            case u'b': out.append(u'\b'); break;
            case u'f': out.append(u'\f'); break;
            case u'n': out.append(u'\n'); break;
            case u'r': out.append(u'\r'); break;
            case u't': out.append(u'\t'); break;
            case u'u': {
                const char16_t unit = unicodeEscape();
                if (isLow(unit))
                    fail("Lone low surrogate in JSON.");
                if (isHigh(unit)) {
                    if (_n - _i >= 2 && _p[_i] == u'\\' && _p[_i + 1] == u'u') {
                        _i += 2;
                        const char16_t low = unicodeEscape();
                        if (!isLow(low))
                            fail("Invalid surrogate pair in JSON.");
                        out.append(QChar(unit)).append(QChar(low));
                    } else {
                        fail("Lone high surrogate in JSON.");
                    }
                } else {
                    out.append(QChar(unit));
                }
                break;
            }
            default:
                fail("Invalid JSON escape.");
            }
        }
        // The escape branch checks just the units it reads. This pass also covers those copied in
        // runs.
        requireNoLoneSurrogate(out);
        return out;
    }

    const char16_t* _p;
    qsizetype _n;
    qsizetype _i = 0;
};

}  // namespace

const ProtocolV2CanonicalJson& ProtocolV2CanonicalJson::instance()
{
    // Constructed at the first call; the language guarantees that this happens once, even with
    // several threads calling.
    static const ProtocolV2CanonicalJson codec;
    return codec;
}

QByteArray ProtocolV2CanonicalJson::encode(const JsonValue& value) const
{
    QByteArray out;
    Writer(out).value(value, 0);
    return out;
}

JsonValue ProtocolV2CanonicalJson::decodeAndRequireCanonical(QByteArrayView bytes) const
{
    std::optional<QString> text = Utf8Codec::decode(bytes);
    if (!text)
        fail("Protocol JSON must be valid UTF-8.");
    // The documents may carry key material (archive-key transfers): the decoded text and
    // the re-encoding are wiped on every path.
    struct Wipe {
        QString& text;
        QByteArray canonical;
        // `wipe` is declared after `text`, so it is destroyed first, while the string it refers to
        // still exists. It also runs when the parser or the comparison throws.
        ~Wipe()
        {
            SecretText::wipe(text);
            SecureBuffer::wipe(canonical);
        }
    } wipe{*text, {}};
    JsonValue value = StrictJsonParser(*text).parse();
    // An input of { "a":1} with a space parses well but comes back as {"a":1}, 7 bytes against 8,
    // and is refused below.
    wipe.canonical = encode(value);
    const QByteArray& canonical = wipe.canonical;
    // Every byte is examined once the lengths agree: no early exit.
    unsigned char diff = canonical.size() == bytes.size() ? 0 : 1;
    // With unequal lengths the loop must not run, since it indexes both buffers by the canonical
    // size.
    if (!diff) {
        const auto* a = reinterpret_cast<const unsigned char*>(canonical.constData());
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        for (qsizetype i = 0; i < canonical.size(); ++i)
            diff |= a[i] ^ b[i];
    }
    if (diff)
        fail("Protocol JSON is not canonical.");
    return value;
}
