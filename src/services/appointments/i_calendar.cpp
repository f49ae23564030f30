/*
 * Writes calendar events as iCalendar text. The calendar function first collects whole logical
 * lines, with free text escaped and times put into their calendar forms, and then folds each line
 * and ends it with CR LF. Escaping has to come before folding, because escapes lengthen a line and
 * the fold's own line breaks must not be escaped.
 */
#include "services/appointments/i_calendar.h"

#include <QStringList>

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;
// A folded piece holds at most 74 octets, one below the format's limit of 75, and a continuation's
// leading space counts towards them.
constexpr int kFoldOctets = 74;

// The format limits lines by UTF-8 octets, not by characters. An unpaired surrogate falls in the
// three-octet range.
int utf8Octets(char32_t codePoint)
{
    if (codePoint <= 0x7F)
        return 1;
    if (codePoint <= 0x7FF)
        return 2;
    if (codePoint <= 0xFFFF)
        return 3;
    return 4;
}

}  // namespace

// The text is read once from left to right, so backslashes added here are not escaped again. "Room
// 2, left" becomes "Room 2\, left".
QString ICalendar::escapeText(QStringView text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u';':
            out += QStringLiteral("\\;");
            break;
        case u',':
            out += QStringLiteral("\\,");
            break;
        case u'\r':
            // CR LF is one line break; a lone CR is one too.
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            out += QStringLiteral("\\n");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString ICalendar::foldLine(const QString& line)
{
    // The first pass only measures. A line of exactly 75 octets is still allowed and is returned
    // whole.
    qsizetype total = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c.isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate()) {
            total += 4;
            ++i;
        } else {
            total += utf8Octets(c.unicode());
        }
    }
    if (total <= 75)
        return line;
    QString out;
    // Each fold adds three code units. Even with three-octet characters 24 fit in a piece, so
    // allowing one fold per 20 units is enough.
    out.reserve(line.size() + line.size() / 20 * 3 + 3);
    int physical = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        qsizetype units = 1;
        int octets = utf8Octets(line[i].unicode());
        // Both halves of a surrogate pair move together, since a break between them would leave
        // two invalid characters.
        if (line[i].isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate()) {
            units = 2;
            octets = 4;
        }
        // A line of 100 ASCII characters gives a piece of 74, then a space and the remaining 26.
        // The count restarts at 1 for that space.
        if (physical + octets > kFoldOctets) {
            out += QStringLiteral("\r\n ");
            physical = 1;
        }
        out += QStringView(line).mid(i, units);
        physical += octets;
        i += units - 1;
    }
    return out;
}

// At UTC+5:30, 4 March 2025 10:00 becomes 20250304T043000Z.
QString ICalendar::utcForm(const ClinicDateTime& value)
{
    const ClinicDateTime utc = value.toUtc();
    return QStringLiteral("%1%2%3T%4%5%6Z")
        .arg(utc.year(), 4, 10, QLatin1Char('0'))
        .arg(utc.month(), 2, 10, QLatin1Char('0'))
        .arg(utc.day(), 2, 10, QLatin1Char('0'))
        .arg(utc.hour(), 2, 10, QLatin1Char('0'))
        .arg(utc.minute(), 2, 10, QLatin1Char('0'))
        .arg(utc.second(), 2, 10, QLatin1Char('0'));
}

// The value's own date fields are used without conversion. Local midnight at UTC+5:30 falls on the
// previous day in UTC, so converting would move an all-day event.
QString ICalendar::dateForm(const ClinicDateTime& value)
{
    return QStringLiteral("%1%2%3")
        .arg(value.year(), 4, 10, QLatin1Char('0'))
        .arg(value.month(), 2, 10, QLatin1Char('0'))
        .arg(value.day(), 2, 10, QLatin1Char('0'));
}

QString ICalendar::calendar(const QList<CalendarEvent>& events, const ClinicDateTime& stamp)
{
    QStringList lines{QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"),
                      QStringLiteral("PRODID:-//Halvyra//Clinic appointments//EN"),
                      QStringLiteral("CALSCALE:GREGORIAN"), QStringLiteral("METHOD:PUBLISH")};
    // All events of one calendar share this stamp.
    const QString stampText = utcForm(stamp);
    for (const CalendarEvent& event : events) {
        lines << QStringLiteral("BEGIN:VEVENT") << QStringLiteral("UID:") + escapeText(event.uid)
              << QStringLiteral("DTSTAMP:") + stampText;
        if (event.allDay) {
            // The end date is exclusive: an all-day event on 4 March ends on 20250305.
            lines << QStringLiteral("DTSTART;VALUE=DATE:") + dateForm(event.start)
                  << QStringLiteral("DTEND;VALUE=DATE:") + dateForm(event.start.plusMicros(kMicrosPerDay));
        } else {
            lines << QStringLiteral("DTSTART:") + utcForm(event.start)
                  << QStringLiteral("DTEND:") +
                         utcForm(event.start.plusMicros(kTimedEventSeconds * kMicrosPerSecond));
        }
        lines << QStringLiteral("SUMMARY:") + escapeText(event.summary);
        // A blank location or description leaves its line out, while the summary is written even
        // when empty.
        if (!event.location.trimmed().isEmpty())
            lines << QStringLiteral("LOCATION:") + escapeText(event.location);
        if (!event.description.trimmed().isEmpty())
            lines << QStringLiteral("DESCRIPTION:") + escapeText(event.description);
        lines << QStringLiteral("END:VEVENT");
    }
    lines << QStringLiteral("END:VCALENDAR");
    QString text;
    // The property name is part of the line by now, so it counts towards the fold. The last line
    // gets its CR LF as well.
    for (const QString& line : lines) {
        text += foldLine(line);
        text += QStringLiteral("\r\n");
    }
    return text;
}
