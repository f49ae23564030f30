#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

// Strict UTF-8 (RFC 3629): no overlong forms, no encoded surrogates, nothing
// above U+10FFFF. Every reader of outside bytes decodes through here, so a
// malformed sequence is refused the same way everywhere instead of being
// replaced with U+FFFD.
class Utf8Codec {
public:
    enum class Status { Ok, Invalid, Truncated };

    // Reads the sequence whose lead byte is p[0] (0x80 or more). The lead byte is
    // checked first, then that the sequence fits before end, then its
    // continuation bytes. On Ok, codePoint and length are set.
    static Status readSequence(const unsigned char* p, const unsigned char* end, char32_t& codePoint,
                               int& length) noexcept;

    // Writes code point cp as one or two UTF-16 code units at out; returns the count.
    static int putUtf16(char32_t cp, char16_t* out) noexcept
    {
        if (cp < 0x10000) {
            out[0] = char16_t(cp);
            return 1;
        }
        cp -= 0x10000;
        out[0] = char16_t(0xD800 + (cp >> 10));
        out[1] = char16_t(0xDC00 + (cp & 0x3FF));
        return 2;
    }

    // The text of bytes, or nullopt when any sequence is malformed or cut short.
    static std::optional<QString> decode(QByteArrayView bytes);
};
