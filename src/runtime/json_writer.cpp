#include "runtime/json_writer.h"

#include "runtime/argument_error.h"
#include "runtime/number_text.h"
#include "runtime/text_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define HV_JSON_WRITER_AVX2 1
#endif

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

// Writes straight into the byte array's storage through a cursor: the size is
// set once, at the end, instead of at every append.
class Cursor {
public:
    explicit Cursor(QByteArray& out) : _out(out)
    {
        const qsizetype used = out.size();
        if (out.capacity() > used)
            out.resize(out.capacity());
        _w = out.data() + used;
        _end = out.data() + out.size();
    }
    // Room for n more bytes.
    void need(qsizetype n)
    {
        if (_end - _w < n)
            grow(n);
    }
    char*& w() { return _w; }
    char* end() const { return _end; }
    qsizetype size() const { return qsizetype(_w - _out.data()); }
    void put(char c)
    {
        need(1);
        *_w++ = c;
    }
    void put(const char* s, int n)
    {
        need(n);
        std::memcpy(_w, s, size_t(n));
        _w += n;
    }
    void finish() { _out.truncate(size()); }

    void grow(qsizetype n)
    {
        const qsizetype used = size();
        _out.resize(std::max(used + n, _out.size() + _out.size() / 2 + 64));
        _w = _out.data() + used;
        _end = _out.data() + _out.size();
    }

private:
    QByteArray& _out;
    char* _w = nullptr;
    char* _end = nullptr;
};

#ifdef HV_JSON_WRITER_AVX2
bool writerHasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// Copies the leading plain ASCII units of p (n of them) to w as bytes, 32 a step while there
// are 32 units and 32 bytes of room: the units packed to bytes (one above 0xFF saturates to
// 0xFF, one above 0x7FFF to 0, neither plain), then every byte checked for a control
// character, a byte above 0x7F, a quotation mark or a backslash. Returns the units copied; the
// unit after them, if any within the last step, is not plain.
__attribute__((target("avx2"))) qsizetype plainRunAvx2(const char16_t* p, qsizetype n, char* w, qsizetype room)
{
    qsizetype done = 0;
    while (n - done >= 32 && room - done >= 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + 16));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                                                _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
        const __m256i plain = _mm256_andnot_si256(special, _mm256_cmpgt_epi8(bytes, _mm256_set1_epi8(0x1F)));
        const unsigned mask = unsigned(_mm256_movemask_epi8(plain));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + done), bytes);
        if (mask != 0xFFFFFFFFu)
            return done + __builtin_ctz(~mask);
        done += 32;
    }
    return done;
}
#endif

void putString(Cursor& out, QStringView text)
{
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    // Room for the usual case (every unit at most 3 bytes, plus the quotes); an
    // escape of 6 bytes grows the room when it would not fit.
    out.need(text.size() * 3 + 2);
    char*& w = out.w();
    *w++ = '"';
#ifdef HV_JSON_WRITER_AVX2
    const bool wide = writerHasAvx2();
#endif
    while (p < end) {
        if (out.end() - w < 64)
            out.grow(qsizetype(end - p) * 3 + 64);
#ifdef HV_JSON_WRITER_AVX2
        // Long runs of plain text (a media file's symbols) 32 units a step.
        if (wide && end - p >= 32) {
            const qsizetype run = plainRunAvx2(p, end - p, w, out.end() - w);
            p += run;
            w += run;
            if (p == end)
                break;
            if (out.end() - w < 16)
                out.grow(qsizetype(end - p) * 3 + 64);
        }
#endif
#if defined(__SSE2__)
        // Eight units at a time while they are plain ASCII (no quotation mark,
        // backslash or control character): each is its own byte.
        if (end - p >= 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xFF80))), _mm_setzero_si128());
            const __m128i special = _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),
                                                 _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(0x22)),
                                                              _mm_cmpeq_epi16(v, _mm_set1_epi16(0x5C))));
            const __m128i plain = _mm_andnot_si128(special, ascii);
            const unsigned mask = unsigned(_mm_movemask_epi8(plain));
            // Eight bytes are stored either way; only the plain ones are kept.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(v, v));
            if (mask == 0xFFFF) {
                w += 8;
                p += 8;
                continue;
            }
            const int run = __builtin_ctz(~mask) / 2;
            w += run;
            p += run;
        }
#endif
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
    out.need(1);
    *w++ = '"';
}

void putScalar(Cursor& out, const JsonValue& v)
{
    switch (v.type()) {
    case JsonValue::Type::Null: out.put("null", 4); break;
    case JsonValue::Type::Bool: v.toBool() ? out.put("true", 4) : out.put("false", 5); break;
    case JsonValue::Type::Integer:
        out.need(NumberText::MaxRealLength);
        out.w() += NumberText::formatInteger(v.toInteger(), out.w());
        break;
    case JsonValue::Type::Real: {
        const double d = v.toReal();
        if (!std::isfinite(d))
            throw ArgumentError(QStringLiteral("value"), QStringLiteral("JSON numbers must be finite."));
        out.need(NumberText::MaxRealLength);
        out.w() += NumberText::formatReal(d, out.w());
        break;
    }
    case JsonValue::Type::String: putString(out, *v.stringPtr()); break;
    case JsonValue::Type::Array:
    case JsonValue::Type::Object: break;  // containers are written by the caller
    }
}

bool writeTo(QByteArray& buffer, const JsonValue& top, qsizetype maxBytes)
{
    struct Frame {
        const JsonArray* array;
        const JsonObject* object;
        size_t next;
    };
    Cursor out(buffer);
    std::vector<Frame> stack;
    // Writes one value; a container is opened and left on the stack.
    const auto put = [&](const JsonValue& v) {
        if (const JsonArray* a = v.arrayPtr()) {
            out.put('[');
            stack.push_back({a, nullptr, 0});
        } else if (const JsonObject* o = v.objectPtr()) {
            out.put('{');
            stack.push_back({nullptr, o, 0});
        } else {
            putScalar(out, v);
        }
    };
    try {
        put(top);
        while (!stack.empty()) {
            if (out.size() > maxBytes) {
                out.finish();
                return false;
            }
            Frame& f = stack.back();
            const size_t i = f.next++;
            if (f.array) {
                const auto& values = f.array->values();
                if (i == values.size()) {
                    out.put(']');
                    stack.pop_back();
                    continue;
                }
                if (i > 0)
                    out.put(',');
                put(values[i]);  // may grow the stack: f is not used after this
            } else {
                const auto& members = f.object->members();
                if (i == members.size()) {
                    out.put('}');
                    stack.pop_back();
                    continue;
                }
                if (i > 0)
                    out.put(',');
                putString(out, members[i].first);
                out.put(':');
                put(members[i].second);
            }
        }
    } catch (...) {
        out.finish();
        throw;
    }
    out.finish();
    return out.size() <= maxBytes;
}
bool keyLess(const JsonObject::Member* a, const JsonObject::Member* b)
{
    return TextUtils::lessUtf16(a->first, b->first);
}

// A string's UTF-8 size is at most three bytes per UTF-16 unit: only a long one is measured.
bool stringFits(const QString& text, qsizetype maxBytes)
{
    return text.size() <= maxBytes / 3 || TextUtils::utf8Length(text) <= maxBytes;
}

bool writeSortedTo(QByteArray& buffer, const JsonValue& top, const JsonWriter::Limits& limits)
{
    struct Frame {
        const JsonArray* array;
        size_t order;  // objects: where their members' places start in `order`
        size_t count;
        size_t next;
    };
    Cursor out(buffer);
    std::vector<Frame> stack;
    // The members of every open object in key order, the innermost last.
    std::vector<const JsonObject::Member*> order;
    std::int64_t tokens = 0;
    // Writes one value; a container is opened and left on the stack. False when a limit is hit.
    const auto put = [&](const JsonValue& v) -> bool {
        if (++tokens > limits.maxTokens || qsizetype(stack.size()) > limits.maxDepth)
            return false;
        switch (v.type()) {
        case JsonValue::Type::Array: {
            const JsonArray* a = v.arrayPtr();
            if (a->size() > limits.maxEntries)
                return false;
            out.put('[');
            stack.push_back({a, 0, size_t(a->size()), 0});
            return true;
        }
        case JsonValue::Type::Object: {
            const auto& members = v.objectPtr()->members();
            if (qsizetype(members.size()) > limits.maxEntries)
                return false;
            const size_t start = order.size();
            for (const auto& m : members)
                order.push_back(&m);
            const auto first = order.begin() + std::ptrdiff_t(start);
            if (!std::is_sorted(first, order.end(), keyLess))
                std::sort(first, order.end(), keyLess);
            out.put('{');
            stack.push_back({nullptr, start, members.size(), 0});
            return true;
        }
        case JsonValue::Type::Real:
            if (!std::isfinite(v.toReal()))
                return false;
            break;
        case JsonValue::Type::String:
            if (!stringFits(*v.stringPtr(), limits.maxStringBytes))
                return false;
            break;
        default:
            break;
        }
        putScalar(out, v);
        return true;
    };
    const auto finish = [&](bool ok) {
        out.finish();
        return ok && out.size() <= limits.maxBytes;
    };
    if (!put(top))
        return finish(false);
    while (!stack.empty()) {
        if (out.size() > limits.maxBytes)
            return finish(false);
        Frame& f = stack.back();
        const size_t i = f.next++;
        if (i == f.count) {
            out.put(f.array ? ']' : '}');
            if (!f.array)
                order.resize(f.order);
            stack.pop_back();
            continue;
        }
        if (i > 0)
            out.put(',');
        if (f.array) {
            if (!put(f.array->values()[i]))  // may grow the stack: f is not used after this
                return finish(false);
            continue;
        }
        const JsonObject::Member& m = *order[f.order + i];
        if (++tokens > limits.maxTokens || !stringFits(m.first, limits.maxStringBytes))
            return finish(false);
        putString(out, m.first);
        out.put(':');
        if (!put(m.second))
            return finish(false);
    }
    return finish(true);
}
}  // namespace

std::optional<QByteArray> JsonWriter::writeSorted(const JsonValue& value, const Limits& limits)
{
    QByteArray out;
    if (!writeSortedTo(out, value, limits))
        return std::nullopt;
    return out;
}

QByteArray JsonWriter::write(const JsonValue& value)
{
    QByteArray out;
    writeTo(out, value, std::numeric_limits<qsizetype>::max());
    return out;
}

std::optional<QByteArray> JsonWriter::write(const JsonValue& value, qsizetype maxBytes, qsizetype sizeHint)
{
    QByteArray out;
    if (sizeHint > 0)
        out.reserve(std::min(sizeHint, maxBytes) + 64);
    if (!writeTo(out, value, maxBytes))
        return std::nullopt;
    return out;
}

void JsonWriter::appendTo(QByteArray& out, const JsonValue& value)
{
    writeTo(out, value, std::numeric_limits<qsizetype>::max());
}

bool JsonWriter::appendSortedTo(QByteArray& out, const JsonValue& value, const Limits& limits)
{
    return writeSortedTo(out, value, limits);
}

void JsonWriter::appendString(QByteArray& out, QStringView text)
{
    Cursor cursor(out);
    putString(cursor, text);
    cursor.finish();
}
