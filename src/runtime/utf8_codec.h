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
    static inline Status readSequence(const unsigned char* p, const unsigned char* end, char32_t& codePoint,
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

inline Utf8Codec::Status Utf8Codec::readSequence(const unsigned char* p, const unsigned char* end, char32_t& codePoint,
                                          int& length) noexcept
{
    const unsigned char lead = p[0];
    int n;
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return Status::Invalid;
    }
    if (end - p < n)
        return Status::Truncated;
    // The second byte's range is narrower after E0 (overlong), ED (surrogates),
    // F0 (overlong) and F4 (above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0)
        lo = 0xA0;
    else if (lead == 0xED)
        hi = 0x9F;
    else if (lead == 0xF0)
        lo = 0x90;
    else if (lead == 0xF4)
        hi = 0x8F;
    if (p[1] < lo || p[1] > hi)
        return Status::Invalid;
    cp = (cp << 6) | (p[1] & 0x3F);
    for (int i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return Status::Invalid;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    codePoint = cp;
    length = n;
    return Status::Ok;
}
