#include "runtime/text_utils.h"

#include <cstdint>
#include <cstring>

bool TextUtils::isTrimmable(char16_t c) noexcept
{
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString TextUtils::trim(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text[begin].unicode()))
        ++begin;
    while (end > begin && isTrimmable(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin).toString();
}

bool TextUtils::isCanonical(QStringView text) noexcept
{
    return !text.isEmpty() && !isTrimmable(text.front().unicode()) && !isTrimmable(text.back().unicode());
}

int TextUtils::compareUtf16(QStringView a, QStringView b) noexcept
{
    const qsizetype n = a.size() < b.size() ? a.size() : b.size();
    const char16_t* pa = a.utf16();
    const char16_t* pb = b.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

qsizetype TextUtils::utf8Length(QStringView text) noexcept
{
    qsizetype total = 0;
    const qsizetype n = text.size();
    const char16_t* p = text.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        // Four ASCII units at a time (one byte each), as long texts mostly are.
        while (i + 4 <= n) {
            std::uint64_t four;
            std::memcpy(&four, p + i, 8);
            if (four & 0xFF80FF80FF80FF80ull)
                break;
            total += 4;
            i += 4;
        }
        if (i == n)
            break;
        const char16_t c = p[i];
        if (c < 0x80) {
            total += 1;
        } else if (c < 0x800) {
            total += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            total += 4;
            ++i;
        } else {
            total += 3;  // BMP character or unpaired surrogate
        }
    }
    return total;
}

bool TextUtils::hasLoneSurrogate(QStringView text) noexcept
{
    const qsizetype n = text.size();
    const char16_t* p = text.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            return true;
    }
    return false;
}
