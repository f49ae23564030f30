/*
 * Converts between registry time text and Instant. parse checks the fixed layout, reads the digit
 * fields, builds the instant and formats it again, accepting only text that comes back identical.
 */
#include "services/registry/registry_utc_time.h"

namespace {
// Reads ASCII digits only. The caller must have checked the length, since the range is not tested
// here.
bool digitsAt(QStringView text, qsizetype from, qsizetype count, int& value)
{
    value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
    }
    return true;
}
}  // namespace

std::optional<Instant> RegistryUtcTime::parse(QStringView text)
{
    // The length test comes first, which makes the fixed indexes below valid.
    if (text.size() != 24 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':' || text[19] != u'.' || text[23] != u'Z')
        return std::nullopt;
    int year, month, day, hour, minute, second, millis;
    if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day)
        || !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) || !digitsAt(text, 17, 2, second)
        || !digitsAt(text, 20, 3, millis))
        return std::nullopt;
    bool ok = false;
    // fromUtc takes microseconds, so ".123" is passed as 123000.
    const Instant instant = Instant::fromUtc(year, month, day, hour, minute, second, millis * 1000, &ok);
    if (!ok || instant.millis() < 0 || instant.millis() > (std::int64_t(1) << 53) - 1)
        return std::nullopt;
    if (format(instant) != text)  // 23:59:60 and other non-canonical spellings
        return std::nullopt;
    return instant;
}

QString RegistryUtcTime::format(Instant instant)
{
    return Instant::fromMillis(instant.millis()).toIsoString();
}
