/*
 * Walks raw JSON bytes once and throws when a size, depth, token or string limit is broken. The
 * main loop has two modes: outside strings it tracks brackets and counts structural bytes, and at
 * a quote it hands over to an inner loop that runs to the closing quote. The bracket stack and the
 * token count span the whole input, while the byte count starts afresh with each string. Nothing
 * is decoded or kept, so the result is just the length that was passed in.
 */
#include "services/sync/sync_json_wire_preflight.h"

#include "runtime/format_error.h"
#include "runtime/json_byte_scan.h"
#include "runtime/utf8_codec.h"

#include <vector>

namespace {
using Byte = unsigned char;

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

inline bool isHex(Byte c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the four hex digits at p (all checked to be hex digits).
inline unsigned hex4(const Byte* p)
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const Byte c = p[i];
        // Setting bit 0x20 turns A to F into a to f; the digits 00E9 give 14 * 16 + 9 = 233.
        v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

inline bool fourHex(const Byte* p) { return isHex(p[0]) && isHex(p[1]) && isHex(p[2]) && isHex(p[3]); }
}  // namespace

std::int64_t SyncJsonWirePreflight::validate(QByteArrayView bytes, std::int64_t maxBytes)
{
    return validate(bytes, maxBytes, Limits{});
}

std::int64_t SyncJsonWirePreflight::validate(QByteArrayView bytes, std::int64_t maxBytes, const Limits& limits)
{
    // Limits that make no sense get the same code as empty or oversized input, before a byte is
    // read.
    if (maxBytes < 0 || limits.maxDepth < 1 || limits.maxStructuralTokens < 1 || limits.maxStringBytes < 0
        || bytes.isEmpty() || bytes.size() > maxBytes)
        refuse("sync_json_wire_size_invalid");

    const auto* p = reinterpret_cast<const Byte*>(bytes.data());
    const auto* const end = p + bytes.size();
    // The open brackets, innermost last; never deeper than maxDepth.
    std::vector<Byte> stack;
    std::int64_t tokens = 0;
    const auto countToken = [&] {
        // {"a":1,"b":2} costs five tokens: two brackets, two colons and a comma; quotes and values
        // cost none.
        if (++tokens > limits.maxStructuralTokens)
            refuse("sync_json_structural_limit_exceeded");
    };

    while (p < end) {
        const Byte c = *p;
        if (c != '"') {
            // Outside a string.
            switch (c) {
            case '{':
            case '[':
                countToken();
                // Checked before the push, so with maxDepth 16 the seventeenth open bracket is
                // refused and the stack stays at 16.
                if (std::int64_t(stack.size()) >= limits.maxDepth)
                    refuse("sync_json_depth_limit_exceeded");
                stack.push_back(c);
                break;
            case '}':
            case ']':
                countToken();
                // The empty test must come first, since back() on an empty vector is undefined.
                if (stack.empty() || stack.back() != (c == '}' ? '{' : '['))
                    refuse("sync_json_nesting_invalid");
                stack.pop_back();
                break;
            case ',':
            case ':':
                countToken();
                break;
            default:
                if (c >= 0x80)
                    refuse("sync_json_non_ascii_syntax");
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    refuse("sync_json_control_invalid");
                break;
            }
            ++p;
            continue;
        }

        // Inside a string: p is at the opening quote.
        ++p;
        std::int64_t count = 0;
        // Counts bytes as written, not as decoded: a two-character escape costs 2 and an escaped
        // surrogate pair 12. A string of exactly maxStringBytes passes.
        const auto add = [&](std::int64_t n) {
            count += n;
            if (count > limits.maxStringBytes)
                refuse("sync_json_string_limit_exceeded");
        };
        for (;;) {
            const Byte* run = p;
            // The branches below deal with control bytes, the quote, the backslash and bytes from
            // 0x80, so skipPlain has to stop at those; one it ran over would go unchecked.
            p = JsonByteScan::skipPlain(p, end);
            if (p != run)
                add(p - run);
            if (p >= end)
                refuse("sync_json_string_unterminated");
            const Byte b = *p;
            if (b < 0x20)
                refuse("sync_json_raw_string_control");
            if (b == '"') {
                ++p;
                break;
            }
            if (b == '\\') {
                if (end - p < 2)
                    refuse("sync_json_string_unterminated");  // a dangling backslash
                const Byte e = p[1];
                // Tested before the switch so that a raw control byte after a backslash gets the
                // control code, not the escape one.
                if (e < 0x20)
                    refuse("sync_json_raw_string_control");
                switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    add(2);
                    p += 2;
                    continue;
                case 'u':
                    break;
                default:
                    refuse("sync_json_escape_invalid");
                }
                if (end - p < 6 || !fourHex(p + 2))
                    refuse("sync_json_unicode_escape_invalid");
                const unsigned unit = hex4(p + 2);
                // A low surrogate here has no high one before it, since a proper pair is consumed
                // whole below.
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    refuse("sync_json_unicode_escape_invalid");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate must be followed at once by an escaped low one.
                    if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !fourHex(p + 8))
                        refuse("sync_json_unicode_escape_invalid");
                    const unsigned low = hex4(p + 8);
                    if (low < 0xDC00 || low > 0xDFFF)
                        refuse("sync_json_unicode_escape_invalid");
                    add(12);
                    p += 12;
                } else {
                    add(6);
                    p += 6;
                }
                continue;
            }
            if (b >= 0x80) {
                char32_t cp;
                int n;
                switch (Utf8Codec::readSequence(p, end, cp, n)) {
                case Utf8Codec::Status::Ok: break;
                case Utf8Codec::Status::Truncated: refuse("sync_json_utf8_truncated");
                case Utf8Codec::Status::Invalid: refuse("sync_json_utf8_invalid");
                }
                add(n);
                p += n;
                continue;
            }
        }
    }

    // An unclosed bracket shows only at the end of the input, as in [1,2.
    if (!stack.empty())
        refuse("sync_json_nesting_unterminated");
    return std::int64_t(bytes.size());
}
