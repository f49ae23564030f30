/*
 * Checks the iCalendar text that appointments are exported as, from a stored JSON row to the lines
 * a calendar program reads. AppointmentSeries turns a row into an event or straight into a
 * finished text, ICalendar escapes, folds and wraps events in a calendar, and Recurrence supplies
 * the dates of a course. A settable clock fixes the time stamps, so that whole lines can be
 * compared. The expected UTC times rest on a local time 5 hours 30 minutes ahead of UTC. The
 * course test holds one text against both a golden file and an independent parser.
 */
#include "services/appointments/appointment_series.h"
#include "services/appointments/i_calendar.h"
#include "services/appointments/recurrence.h"

#include "../../support/settable_clock.h"
#include "calendar_check.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

QStringList linesOf(const QString& text)
{
    QStringList lines = text.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines.last(), QString());  // every line, the last one included, ends with CR LF
    // Splitting text that ends in CR LF leaves one empty piece, dropped here. The check above does
    // not stop the test, so a text without the final CR LF is reported there and then also loses
    // its last real line.
    lines.removeLast();
    return lines;
}

TEST(ICalendar, ExportsOneAppointment)
{
    SettableClock clock;
    clock.setLocal(2025, 3, 5, 9, 44, 3);
    const JsonObject row{{"id", "8d0e6b5c-3f3a-4a55-9a3e-2b1f4c6d7e80"},
                         {"appointment_date", "2025-03-05T00:00:00.000"},
                         {"appointment_time", "10:30"},
                         {"patient_name", "Priya Sharma"},
                         {"patient_mobile", "9876543210"},
                         {"patient_id", "P12-ABCD2345"},
                         {"notes", ""}};
    const QString text =
        AppointmentSeries::exportOne(row, QStringLiteral("City Clinic"), QStringLiteral("12 MG Road, Pune"), clock);
    // 09:44:03 on the clock less 5:30 gives the stamp 04:14:03Z, and the 10:30 visit starts at
    // 05:00Z. The row holds no length, so the end is 15 minutes after the start. Empty notes give
    // no DESCRIPTION line, and the comma in the address is escaped.
    EXPECT_EQ(linesOf(text), (QStringList{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Halvyra//Clinic appointments//EN",
                                          "CALSCALE:GREGORIAN", "METHOD:PUBLISH", "BEGIN:VEVENT",
                                          "UID:8d0e6b5c-3f3a-4a55-9a3e-2b1f4c6d7e80@halvyra",
                                          "DTSTAMP:20250305T041403Z", "DTSTART:20250305T050000Z",
                                          "DTEND:20250305T051500Z", QString::fromUtf16(u"SUMMARY:Appointment · City Clinic"),
                                          "LOCATION:12 MG Road\\, Pune", "END:VEVENT", "END:VCALENDAR"}));
    // Nothing that identifies the patient leaves in a calendar.
    EXPECT_FALSE(text.contains(u"Priya") || text.contains(u"9876543210") || text.contains(u"P12-ABCD2345"));

    // An empty time makes the visit an all-day event, written as plain dates without any
    // conversion to UTC.
    JsonObject allDay = row;
    allDay.insert(QStringLiteral("appointment_time"), QString());
    const QStringList allDayLines = linesOf(AppointmentSeries::exportOne(allDay, QString(), QString(), clock));
    EXPECT_TRUE(allDayLines.contains(u"DTSTART;VALUE=DATE:20250305"));
    // The end date of an all-day event is exclusive in iCalendar, so a visit on the 5th ends on
    // the 6th.
    EXPECT_TRUE(allDayLines.contains(u"DTEND;VALUE=DATE:20250306"));
    // Without a clinic name the separator goes too, and without an address the whole LOCATION line
    // is left out rather than written empty.
    EXPECT_TRUE(allDayLines.contains(u"SUMMARY:Appointment"));
    EXPECT_FALSE(allDayLines.join(u'\n').contains(u"LOCATION"));

    // "10am" cannot be read as hours and minutes: the event stays timed at the
    // stored date's own time. "25:00" carries over into the next day.
    JsonObject loose = row;
    loose.insert(QStringLiteral("appointment_time"), QStringLiteral("10am"));
    // Local midnight on 5 March is 18:30Z on 4 March, hence the earlier date.
    EXPECT_TRUE(linesOf(AppointmentSeries::exportOne(loose, QString(), QString(), clock))
                    .contains(u"DTSTART:20250304T183000Z"));
    loose.insert(QStringLiteral("appointment_time"), QStringLiteral("25:00"));
    // 25 hours after that midnight is 01:00 on 6 March local time, which is 19:30Z on 5 March.
    EXPECT_TRUE(linesOf(AppointmentSeries::exportOne(loose, QString(), QString(), clock))
                    .contains(u"DTSTART:20250305T193000Z"));

    // A row without an id gets a fresh uid on every export.
    const JsonObject noId{{"appointment_date", "2025-03-05"}};
    EXPECT_NE(AppointmentSeries::eventFor(noId, QString(), QString(), clock).uid,
              AppointmentSeries::eventFor(noId, QString(), QString(), clock).uid);
}

TEST(ICalendar, EscapesAndFoldsByOctets)
{
    EXPECT_EQ(ICalendar::escapeText(u"Bring X-ray; fasting, no water"), u"Bring X-ray\\; fasting\\, no water");
    // A backslash in the input is doubled, but those added by the escaping are not. CR LF counts
    // as one line break, not two, and a lone LF or CR gives the same \n. A colon stays as it is.
    EXPECT_EQ(ICalendar::escapeText(u"a\\b:c\r\nd\ne\rf"), u"a\\\\b:c\\nd\\ne\\nf");

    const QString line75(75, u'a');
    EXPECT_EQ(ICalendar::foldLine(line75), line75);
    const QString line76(76, u'b');
    // A line of up to 75 octets is left whole, but once a line has to be folded its first piece
    // holds 74. So 76 octets become 74 and 2, the second piece after the leading space that marks
    // a continuation.
    EXPECT_EQ(ICalendar::foldLine(line76), QString(74, u'b') + QStringLiteral("\r\n ") + QString(2, u'b'));

    // Devanagari is three octets a character: 24 characters fill the first line
    // (72 octets), 24 more each continuation (a space and 72 octets); no character
    // is ever cut.
    const QString summary = QStringLiteral("SUMMARY:") + QString(60, QChar(0x0915));
    // The eight octets of "SUMMARY:" leave room for 22 characters (8 + 66 = 74). A continuation
    // starts with a space, so it takes at most 24 (1 + 72 = 73). The 60 characters therefore need
    // three lines: 22, 24 and 14.
    const QStringList physical = ICalendar::foldLine(summary).split(QStringLiteral("\r\n"));
    ASSERT_EQ(physical.size(), 3);
    for (const QString& part : physical)
        EXPECT_LE(part.toUtf8().size(), 74);
    EXPECT_EQ(physical[0].toUtf8().size(), 8 + 22 * 3);
    // Unfolding removes each CR LF together with the one space after it. Getting the summary back
    // shows that folding neither lost nor added a character.
    QString joined = physical[0];
    for (int i = 1; i < physical.size(); ++i) {
        ASSERT_TRUE(physical[i].startsWith(u' '));
        joined += physical[i].mid(1);
    }
    EXPECT_EQ(joined, summary);
    // A character outside the basic plane (four octets) stays whole too.
    const QString emoji = QString(72, u'x') + QString::fromUtf16(u"\U0001F600");
    // 72 octets and 4 more make 76, so the line must fold. The emoji is two UTF-16 units in a
    // QString, and a cut between them would break it, so the first line stops at 72.
    EXPECT_EQ(ICalendar::foldLine(emoji), QString(72, u'x') + QStringLiteral("\r\n ") + QString::fromUtf16(u"\U0001F600"));
}

TEST(ICalendar, EmptyDayIsStillACalendar)
{
    const QString text = ICalendar::calendar({}, ClinicDateTime::local(2025, 3, 5));
    // The six lines are the five header lines and END:VCALENDAR.
    EXPECT_EQ(linesOf(text).size(), 6);
    EXPECT_TRUE(text.startsWith(u"BEGIN:VCALENDAR\r\n") && text.endsWith(u"END:VCALENDAR\r\n"));
}

// A weekly course that crosses a Sunday, exported and read back by Debian's
// iCalendar parser: what a calendar program sees is what was booked.
TEST(ICalendar, WeeklyCourseMatchesGoldenAndParsesBack)
{
    SettableClock clock;
    clock.setLocal(2025, 2, 20, 18, 0);
    const Recurrence rule(RecurrenceUnit::weekly, 1, 4);
    // Thursday 27 February 2025, 10:30; the course runs on Thursdays, none moved.
    // Then a course starting on Sunday 2 March: its first date moves to Monday.
    QList<CalendarEvent> events;
    int n = 0;
    for (const ClinicDateTime& start :
         rule.expand(ClinicDateTime::local(2025, 2, 27, 10, 30)) + rule.expand(ClinicDateTime::local(2025, 3, 2))) {
        // Midnight stands for "no time" here: the first four dates, at 10:30, become timed events
        // and the last four all-day ones.
        const bool timed = start.hour() != 0;
        // Braced lists are evaluated from left to right, so n is already raised when the notes
        // entry below tests it. Ids end in 01 to 08, and the first event alone has a note.
        const JsonObject row{{"id", QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f60%1").arg(++n, 2, 10, QLatin1Char('0'))},
                             {"appointment_date", ClinicDateTime::localMidnight(start.date()).toIsoString()},
                             {"appointment_time", timed ? QStringLiteral("10:30") : QString()},
                             {"notes", n == 1 ? QStringLiteral("Bring X-ray; fasting, no water\nसुबह खाली पेट आएँ")
                                              : QString()}};
        events.append(AppointmentSeries::eventFor(row, QStringLiteral("सिटी क्लिनिक, Pune"),
                                                  QStringLiteral("12 MG Road, Pune"), clock));
    }
    const QString text = ICalendar::calendar(events, ClinicDateTime::now(clock).toUtc());
    calendarcheck::expectGolden(text, QStringLiteral("weekly_course.ics"));
    const QStringList parsed = calendarcheck::parsedByDebian(text);
    // One parsed line is expected for each event. The test has to stop on another count, because
    // the loop below uses the same index for expectedStarts.
    ASSERT_EQ(parsed.size(), 8);
    const QStringList expectedStarts{"2025-02-27T05:00:00+00:00", "2025-03-06T05:00:00+00:00",
                                     "2025-03-13T05:00:00+00:00", "2025-03-20T05:00:00+00:00",
                                     "2025-03-03", "2025-03-08", "2025-03-15", "2025-03-22"};
    for (int i = 0; i < parsed.size(); ++i) {
        const QString& line = parsed[i];
        EXPECT_TRUE(line.contains(QStringLiteral("\"start\": \"%1\"").arg(expectedStarts[i]))) << line.toStdString();
        EXPECT_TRUE(line.contains(QString::fromUtf16(u"\"summary\": \"Appointment · सिटी क्लिनिक, Pune\"")))
            << line.toStdString();
        EXPECT_TRUE(line.contains(u"\"location\": \"12 MG Road, Pune\"")) << line.toStdString();
    }
    // The line break in the note shows up as the two characters \n, since the parser's output is
    // JSON-like text in which it is escaped.
    EXPECT_TRUE(parsed[0].contains(
        QString::fromUtf16(u"\"description\": \"Bring X-ray; fasting, no water\\nसुबह खाली पेट आएँ\"")))
        << parsed[0].toStdString();
    // Index 4 is the first all-day visit, moved from Sunday 2 March to Monday the 3rd, so its
    // exclusive end is the 4th.
    EXPECT_TRUE(parsed[4].contains(u"\"end\": \"2025-03-04\"")) << parsed[4].toStdString();
}

TEST(ICalendar, CancelledVisitsStayOutOfADayCalendar)
{
    // The status is trimmed before it is compared. A missed visit stays in the calendar, as it did
    // take up its time.
    EXPECT_FALSE(AppointmentSeries::belongsInCalendar(JsonObject{{"status", " cancelled "}}));
    EXPECT_TRUE(AppointmentSeries::belongsInCalendar(JsonObject{{"status", "no_show"}}));
    EXPECT_TRUE(AppointmentSeries::belongsInCalendar(JsonObject{{"status", "scheduled"}}));
}

}  // namespace
