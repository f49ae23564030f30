#include "runtime/utf8_codec.h"

Utf8Codec::Status Utf8Codec::readSequence(const unsigned char* p, const unsigned char* end, char32_t& codePoint,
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

std::optional<QString> Utf8Codec::decode(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    QString out(bytes.size(), Qt::Uninitialized);
    char16_t* w = reinterpret_cast<char16_t*>(out.data());
    char16_t* const start = w;
    while (p < end) {
        if (*p < 0x80) {
            *w++ = *p++;
            continue;
        }
        char32_t cp;
        int n;
        if (readSequence(p, end, cp, n) != Status::Ok)
            return std::nullopt;
        w += putUtf16(cp, w);
        p += n;
    }
    out.truncate(qsizetype(w - start));
    return out;
}
