/*
 * Decodes bytes in one pass, copying ASCII directly and rejecting the whole input at the first bad
 * sequence.
 */
#include "runtime/utf8_codec.h"

std::optional<QString> Utf8Codec::decode(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    // Enough room, because UTF-8 never takes fewer bytes than UTF-16 takes units: four bytes
    // become two units.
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
