#pragma once

#include "services/appointments/calendar_event.h"

#include <QList>
#include <QString>
#include <QStringView>

// A small writer of iCalendar (RFC 5545) text: one VCALENDAR of VEVENTs, times in
// UTC, text values escaped, lines folded at 74 octets and ended with CR LF.
class ICalendar {
public:
    ICalendar() = delete;

    static constexpr int kTimedEventSeconds = 900;

    static QString calendar(const QList<CalendarEvent>& events, const ClinicDateTime& stamp);

    // RFC 5545 TEXT escaping: backslash, semicolon, comma, and line breaks as "\n".
    static QString escapeText(QStringView text);
    // One content line folded so that no physical line exceeds 74 octets of UTF-8;
    // a line of at most 75 octets is kept whole. The result has no final CR LF.
    static QString foldLine(const QString& line);
    // 20250305T050000Z: the moment in UTC.
    static QString utcForm(const ClinicDateTime& value);
    // 20250305: the value's own calendar fields.
    static QString dateForm(const ClinicDateTime& value);
};
