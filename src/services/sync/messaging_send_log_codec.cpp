/*
 * Turns the send log state into JSON text and back, refusing text or states that break its rules.
 * Decoding holds all the checks, from the wire preflight through member types and bounds to the
 * calendar day. Encoding runs its own output through decoding, so both directions obey the same
 * rules, and canonicalizing is a decode followed by an encode.
 */
#include "services/sync/messaging_send_log_codec.h"

#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/sync/sync_untrusted_json_text.h"

namespace {
[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// The caller must make sure that at + 1 lies inside the string. "07" gives 7, while "+7" gives -1,
// a value no pair of digits can produce.
int twoDigits(const QString& s, qsizetype at)
{
    const char16_t a = s[at].unicode();
    const char16_t b = s[at + 1].unicode();
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9')
        return -1;
    return (a - u'0') * 10 + (b - u'0');
}

bool isRealDay(const QString& day)
{
    if (day.size() != 10 || day[4] != u'-' || day[7] != u'-')
        return false;
    const int century = twoDigits(day, 0);
    const int yy = twoDigits(day, 2);
    const int month = twoDigits(day, 5);
    const int dayOfMonth = twoDigits(day, 8);
    if (century < 0 || yy < 0 || month < 1 || month > 12 || dayOfMonth < 1)
        return false;
    const int year = century * 100 + yy;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year (divisible by 400) and 1900 is not, so "1900-02-29" is refused.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return dayOfMonth <= (month == 2 && leap ? 29 : kDays[month - 1]);
}
} // namespace

QString MessagingSendLogCodec::encode(const MessagingSendLogState& state)
{
    const JsonObject object{
        {QStringLiteral("day"), state.day},
        {QStringLiteral("count"), qint64(state.count)},
        {QStringLiteral("lastSentMs"), qint64(state.lastSentMs)},
    };
    const QString text = QString::fromUtf8(JsonWriter::write(object));
    // Called for its exceptions alone: a state that could not be read back is refused before its
    // text leaves. No current time is passed, so a last send in the future is not caught here.
    decode(text);
    return text;
}

MessagingSendLogState MessagingSendLogCodec::decode(const std::optional<QString>& text, std::optional<std::int64_t> nowMs)
{
    if (!text || TextUtils::trim(*text).isEmpty())
        return MessagingSendLogState{};
    const std::optional<JsonValue> parsed = SyncUntrustedJsonText::read(*text);
    if (!parsed)
        fail("messaging_send_log_unreadable");
    const JsonObject* object = parsed->objectPtr();
    // Exactly three members, together with the three lookups below, leave no room for an unknown
    // one.
    if (!object || object->size() != 3)
        fail("messaging_send_log_invalid");
    const JsonValue* day = object->find(QStringLiteral("day"));
    const JsonValue* count = object->find(QStringLiteral("count"));
    const JsonValue* lastSentMs = object->find(QStringLiteral("lastSentMs"));
    if (!day || !day->isString() || !count || !count->isInteger() || !lastSentMs || !lastSentMs->isInteger())
        fail("messaging_send_log_invalid");
    MessagingSendLogState state{day->toString(), count->toInteger(), lastSentMs->toInteger()};
    if (state.count < 0 || state.count > maxCount || state.lastSentMs < 0 || state.lastSentMs > maxLastSentMs
        || (nowMs && state.lastSentMs > *nowMs))
        fail("messaging_send_log_out_of_bounds");
    // An empty day is valid only with both numbers at zero, so a count can't exist without a day.
    if (state.day.isEmpty() ? (state.count != 0 || state.lastSentMs != 0) : !isRealDay(state.day))
        fail("messaging_send_log_day_invalid");
    return state;
}

QString MessagingSendLogCodec::canonicalize(const QString& text, std::int64_t nowMs)
{
    return encode(decode(text, nowMs));
}

QString MessagingSendLogCodec::canonicalize(const QString& text)
{
    // Microseconds to milliseconds, rounded down (the clock is never negative here).
    return canonicalize(text, SyncHybridClock::syncUtcNowMicros() / 1000);
}
