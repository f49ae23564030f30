#include "runtime/json_writer.h"

#include "runtime/argument_error.h"
#include "runtime/number_text.h"

#include <cmath>
#include <limits>

namespace {
// For each ASCII byte: 0 when written as itself, otherwise the letter of its
// short escape, or 'u' for the \u00xx form.
struct EscapeTable {
    char code[128];
    constexpr EscapeTable() : code()
    {
        for (int c = 0; c < 0x20; ++c)
            code[c] = 'u';
        code[0x08] = 'b';
        code[0x09] = 't';
        code[0x0A] = 'n';
        code[0x0C] = 'f';
        code[0x0D] = 'r';
        code[0x22] = '"';
        code[0x5C] = '\\';
    }
};
constexpr EscapeTable kEscapes;
constexpr char kHex[] = "0123456789abcdef";

inline char* putUnicodeEscape(char* w, char16_t unit)
{
    w[0] = '\\';
    w[1] = 'u';
    w[2] = kHex[(unit >> 12) & 0xF];
    w[3] = kHex[(unit >> 8) & 0xF];
    w[4] = kHex[(unit >> 4) & 0xF];
    w[5] = kHex[unit & 0xF];
    return w + 6;
}

void appendScalar(QByteArray& out, const JsonValue& v)
{
    switch (v.type()) {
    case JsonValue::Type::Null: out.append("null", 4); break;
    case JsonValue::Type::Bool: v.toBool() ? out.append("true", 4) : out.append("false", 5); break;
    case JsonValue::Type::Integer: NumberText::appendInteger(out, v.toInteger()); break;
    case JsonValue::Type::Real: {
        const double d = v.toReal();
        if (!std::isfinite(d))
            throw ArgumentError(QStringLiteral("value"), QStringLiteral("JSON numbers must be finite."));
        NumberText::appendReal(out, d);
        break;
    }
    case JsonValue::Type::String: JsonWriter::appendString(out, *v.stringPtr()); break;
    case JsonValue::Type::Array:
    case JsonValue::Type::Object: break;  // containers are written by the caller
    }
}

bool writeTo(QByteArray& out, const JsonValue& top, qsizetype maxBytes)
{
    struct Frame {
        const JsonArray* array;
        const JsonObject* object;
        size_t next;
    };
    std::vector<Frame> stack;
    // Writes one value; a container is opened and left on the stack.
    const auto put = [&](const JsonValue& v) {
        if (const JsonArray* a = v.arrayPtr()) {
            out.append('[');
            stack.push_back({a, nullptr, 0});
        } else if (const JsonObject* o = v.objectPtr()) {
            out.append('{');
            stack.push_back({nullptr, o, 0});
        } else {
            appendScalar(out, v);
        }
    };
    put(top);
    while (!stack.empty()) {
        if (out.size() > maxBytes)
            return false;
        Frame& f = stack.back();
        const size_t i = f.next++;
        if (f.array) {
            const auto& values = f.array->values();
            if (i == values.size()) {
                out.append(']');
                stack.pop_back();
                continue;
            }
            if (i > 0)
                out.append(',');
            put(values[i]);  // may grow the stack: f is not used after this
        } else {
            const auto& members = f.object->members();
            if (i == members.size()) {
                out.append('}');
                stack.pop_back();
                continue;
            }
            if (i > 0)
                out.append(',');
            JsonWriter::appendString(out, members[i].first);
            out.append(':');
            put(members[i].second);
        }
    }
    return out.size() <= maxBytes;
}
}  // namespace

QByteArray JsonWriter::write(const JsonValue& value)
{
    QByteArray out;
    writeTo(out, value, std::numeric_limits<qsizetype>::max());
    return out;
}

std::optional<QByteArray> JsonWriter::write(const JsonValue& value, qsizetype maxBytes)
{
    QByteArray out;
    if (!writeTo(out, value, maxBytes))
        return std::nullopt;
    return out;
}

void JsonWriter::appendString(QByteArray& out, QStringView text)
{
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    // Room for the usual case (every unit at most 3 bytes, plus the quotes); an
    // escape of 6 bytes grows the room when it would not fit.
    qsizetype used = out.size();
    out.resize(used + text.size() * 3 + 2);
    char* w = out.data() + used;
    char* limit = out.data() + out.size();
    *w++ = '"';
    while (p < end) {
        if (limit - w < 8) {
            used = qsizetype(w - out.data());
            out.resize(used + (end - p) * 3 + 16);
            w = out.data() + used;
            limit = out.data() + out.size();
        }
        const char16_t c = *p++;
        if (c < 0x80) {
            const char e = kEscapes.code[c];
            if (e == 0) {
                *w++ = char(c);
            } else if (e == 'u') {
                w = putUnicodeEscape(w, c);
            } else {
                *w++ = '\\';
                *w++ = e;
            }
        } else if (c < 0x800) {
            *w++ = char(0xC0 | (c >> 6));
            *w++ = char(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
                const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                *w++ = char(0xF0 | (cp >> 18));
                *w++ = char(0x80 | ((cp >> 12) & 0x3F));
                *w++ = char(0x80 | ((cp >> 6) & 0x3F));
                *w++ = char(0x80 | (cp & 0x3F));
            } else {
                w = putUnicodeEscape(w, c);
            }
        } else {
            *w++ = char(0xE0 | (c >> 12));
            *w++ = char(0x80 | ((c >> 6) & 0x3F));
            *w++ = char(0x80 | (c & 0x3F));
        }
    }
    *w++ = '"';
    out.truncate(qsizetype(w - out.data()));
}
