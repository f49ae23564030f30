/*
 * Books single appointments through AppointmentService and repeating courses through
 * AppointmentSeries, then checks what reaches the appointments table, the hand-off callback and
 * the calendar export. The fixture's service factory wires its callbacks to the fixture's clinic,
 * so a test can take the database away, or make the write binding stale through a->current, and
 * see what is refused. Reading the table back with rows() is how the tests show that a refused
 * booking or course leaves nothing behind. The export test replaces ids and sets the clock before
 * it compares the text with a stored file.
 */
#include "../visits/visit_store_fixture.h"

#include "calendar_check.h"
#include "runtime/state_error.h"
#include "services/appointments/appointment_closed_day_error.h"
#include "services/appointments/appointment_series.h"
#include "services/appointments/appointment_service.h"
#include "services/appointments/recurrence.h"
#include "support/thrown_message.h"
#include "utils/clinic_date_utils.h"


namespace visittest {
namespace {

class AppointmentBookingTest : public VisitStoreTest {
protected:
    // The callbacks hold this, so a service must not outlive the test that built it. The open flag
    // is captured by value because the parameter is gone by the time records runs; when it is
    // false, records gives null, which stands for a closed database.
    AppointmentService service(bool open = true)
    {
        AppointmentService::Dependencies deps;
        deps.records = [this, open]() -> AppointmentRecords* { return open ? &a->appointments : nullptr; };
        deps.captureBinding = [this]() -> std::optional<LocalWriteBinding> { return a->binding(); };
        // Only old-alias resolves, and its number carries spaces, so the stored row shows both the
        // lookup and the trimming: P12-ABCD2345. Another id, such as P9-T, finds no patient and is
        // expected in the row as given.
        deps.getPatient = [this](const QString& id) -> std::optional<JsonObject> {
            if (id == u"old-alias")
                return JsonObject{{"patient_number", " P12-ABCD2345 "}};
            return std::nullopt;
        };
        deps.handOff = [this](const JsonObject& map) { handedOff.append(map); };
        deps.clock = clock;
        return AppointmentService(deps);
    }
    // The dates are ISO text, so ordering by the column is ordering by time. Tests index the
    // result by calendar position, not by the order of booking.
    QList<JsonObject> rows()
    {
        QList<JsonObject> out;
        for (const auto& r : a->device.db->query(QStringLiteral("SELECT * FROM appointments ORDER BY appointment_date")))
            out.append(VisitRowSql::toJson(r));
        return out;
    }
    // The date is the primary key, so a day can be added once per test, and IF NOT EXISTS lets a
    // second day follow the first. Add the holidays before booking a course, because the course's
    // dates are settled when it is booked.
    void holiday(QDate day, const QString& name)
    {
        a->device.db->execute(QStringLiteral("CREATE TABLE IF NOT EXISTS clinic_holidays (date TEXT PRIMARY KEY, name TEXT "
                                             "NOT NULL, year INTEGER NOT NULL)"));
        a->device.db->execute(QStringLiteral("INSERT INTO clinic_holidays (date, name, year) VALUES (?, ?, ?)"),
                              {ClinicDateUtils::storageDate(day), name, day.year()});
    }
    // Filled by the handOff callback in call order. googletest builds a new fixture object for
    // each test, so it starts empty.
    QList<JsonObject> handedOff;
};

TEST_F(AppointmentBookingTest, SingleBooking)
{
    // A Sunday is refused before anything else, even with the database closed.
    EXPECT_EQ(thrownMessage<AppointmentClosedDayError>([&] {
                  service(false).addAppointment(ClinicDateTime::local(2024, 6, 2, 10), QString(), QStringLiteral("P1-T"),
                                                QString(), QStringLiteral("Asha"));
              }),
              QStringLiteral("The clinic is closed on Sunday. Choose another date."));
    // 1 June 2024 is a Saturday, an open day, so this time the refusal comes from the null records
    // pointer.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  service(false).addAppointment(ClinicDateTime::local(2024, 6, 1, 10), QString(), QStringLiteral("P1-T"),
                                                QString(), QStringLiteral("Asha"));
              }),
              QStringLiteral("Clinic database is not ready."));

    AppointmentService s = service();
    // No booked time is passed here, and the 16:45 in the date is expected to fall away, leaving
    // midnight in the row. The next booking passes " 10:30 ": its date keeps 16:45 and the trimmed
    // time goes into its own column.
    s.addAppointment(ClinicDateTime::local(2024, 6, 1, 16, 45), QStringLiteral("Follow-up"), QStringLiteral("old-alias"),
                     QStringLiteral("+919876543210"), QStringLiteral("Asha"));
    s.addAppointment(ClinicDateTime::local(2024, 6, 3, 16, 45), QString(), QStringLiteral("P9-T"), QString(),
                     QStringLiteral("Ravi"), QStringLiteral(" 10:30 "));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].value(QStringLiteral("appointment_date")).toString(), QStringLiteral("2024-06-01T00:00:00.000"));
    EXPECT_EQ(stored[0].value(QStringLiteral("patient_id")).toString(), QStringLiteral("P12-ABCD2345"));
    EXPECT_EQ(stored[1].value(QStringLiteral("appointment_date")).toString(), QStringLiteral("2024-06-03T16:45:00.000"));
    EXPECT_EQ(stored[1].value(QStringLiteral("appointment_time")).toString(), QStringLiteral("10:30"));
    EXPECT_EQ(stored[1].value(QStringLiteral("patient_id")).toString(), QStringLiteral("P9-T"));
    ASSERT_EQ(handedOff.size(), 2);
    // Comparing lists checks the order of the keys as well as their names. The patient_mobile key
    // is expected even though this booking gave an empty number.
    EXPECT_EQ(handedOff[1].keys(), (QStringList{"id", "patient_id", "patient_name", "patient_mobile", "appointment_date",
                                                "appointment_time", "status", "notes", "created_at"}));
    // The map handed off keeps the time as it was typed, spaces included, while the row holds the
    // trimmed 10:30.
    EXPECT_EQ(handedOff[1].value(QStringLiteral("appointment_time")).toString(), QStringLiteral(" 10:30 "));
    // A fixed expected stamp can only match if it comes from the clock given in service(), not
    // from the system time.
    EXPECT_EQ(handedOff[1].value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-05-29T10:00:00.000"));

    // The flag changes after the service was built and used, so the binding has to be checked for
    // each booking. 4 June 2024 is a Tuesday, which keeps the closed-day refusal out of the way.
    a->current = false;
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  s.addAppointment(ClinicDateTime::local(2024, 6, 4), QString(), QStringLiteral("P1-T"), QString(), QString());
              }),
              QStringLiteral("appointment_database_rebound"));
    EXPECT_EQ(rows().size(), 2);
}

TEST_F(AppointmentBookingTest, ACourseMovesOffSundaysAndHolidaysAndIsAtomic)
{
    // Weekly from Saturday 10 August 2024 10:00: the 17th stays, 15 August is a Thursday holiday
    // (not on the course), the 24th is a holiday and moves to Monday the 26th (Sunday skipped).
    holiday(QDate(2024, 8, 24), QStringLiteral("Local festival"));
    holiday(QDate(2024, 8, 15), QStringLiteral("Independence Day"));
    const Recurrence rule(RecurrenceUnit::weekly, 1, 4);
    // The course goes straight to the store without the service, so the caller supplies the
    // binding and handedOff is not involved.
    const auto ids = AppointmentSeries::book(a->appointments, a->binding(), ClinicDateTime::local(2024, 8, 10, 10, 0),
                                             QStringLiteral("P1-T"), QStringLiteral("+919876543210"), QStringLiteral("Asha"),
                                             rule);
    ASSERT_EQ(ids.size(), 4);
    QStringList dates;
    for (const auto& r : rows()) {
        dates.append(r.value(QStringLiteral("appointment_date")).toString());
        EXPECT_EQ(r.value(QStringLiteral("recurrence_rule")).toString(), QStringLiteral("FREQ=WEEKLY;INTERVAL=1;COUNT=4"));
        // One group id, taken from the first row, must be shared by the whole course.
        EXPECT_EQ(r.value(QStringLiteral("recurrence_group")).toString(), rows()[0].value(QStringLiteral("recurrence_group")).toString());
    }
    // A moved visit does not shift the ones after it: the fourth date is counted from the planned
    // 24th, giving the 31st. Counted from the 26th it would have been 2 September.
    EXPECT_EQ(dates, (QStringList{"2024-08-10T10:00:00.000", "2024-08-17T10:00:00.000", "2024-08-26T10:00:00.000",
                                  "2024-08-31T10:00:00.000"}));
    EXPECT_EQ(a->appointmentEvents(), 4);  // one event per appointment, each carrying the rule and series

    // COUNT=0 (or any rule this clinic cannot book) books nothing.
    for (const char* text : {"FREQ=WEEKLY;INTERVAL=1;COUNT=0", "FREQ=DAILY;INTERVAL=0;COUNT=3"}) {
        // The text only picks which number becomes zero: the first gives interval 1 and count 0,
        // the second interval 0 and count 3.
        const Recurrence unusable(RecurrenceUnit::weekly, QString::fromLatin1(text).contains(u"INTERVAL=0") ? 0 : 1,
                                  QString::fromLatin1(text).contains(u"COUNT=0") ? 0 : 3);
        // An unusable rule is answered with an empty list of ids, not with an exception.
        EXPECT_TRUE(AppointmentSeries::book(a->appointments, a->binding(), ClinicDateTime::local(2024, 9, 1),
                                            QStringLiteral("P1-T"), QString(), QString(), unusable)
                        .isEmpty());
    }
    EXPECT_EQ(rows().size(), 4);

    // A database rebound in the middle of the course leaves none of it behind.
    int checks = 0;
    LocalWriteBinding flaky = a->binding();
    // The first four checks pass and the fifth and later ones fail, so the booking starts normally
    // and is stopped on its way. The counter is captured by reference so that it keeps its value
    // from one check to the next.
    flaky.isCurrentInTransaction = [&](Database&) { return ++checks < 5; };
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  AppointmentSeries::book(a->appointments, flaky, ClinicDateTime::local(2024, 9, 2),
                                          QStringLiteral("P1-T"), QString(), QString(), rule);
              }),
              QStringLiteral("appointment_database_rebound"));
    // Still the four visits of the first course: whatever the stopped course had written was
    // rolled back.
    EXPECT_EQ(rows().size(), 4);
    a->current = false;
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  AppointmentSeries::book(a->appointments, a->binding(), ClinicDateTime::local(2024, 9, 2),
                                          QStringLiteral("P1-T"), QString(), QString(), rule);
              }),
              QStringLiteral("appointment_database_rebound"));
}

// Gives the generated ids stable names by their position in the list, so that the text can be
// compared with a stored file. The text is taken by value, so the caller's string is unchanged.
QString normalizedUids(QString text, const QStringList& ids)
{
    for (int i = 0; i < ids.size(); ++i)
        text.replace(ids[i], QStringLiteral("course-%1").arg(i + 1));
    return text;
}

// A weekly course across a holiday and a Sunday, booked through the store, one visit cancelled,
// exported for its range: the golden file, and Debian's parser reads the same events back.
// A status outside the five is refused whether or not a database is open; with none, a known
// status writes nothing and reports nothing.
TEST_F(AppointmentBookingTest, AnUnknownStatusIsRefusedEvenWithTheDatabaseClosed)
{
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "closed");
        AppointmentService appointments = service(open);
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { appointments.updateAppointmentStatus(QStringLiteral("A-1"), QStringLiteral("lost")); }),
                  QStringLiteral("Unknown appointment status"));
    }
    // Unlike addAppointment, which throws StateError when there is no database, a status change
    // with a known status returns quietly.
    AppointmentService closed = service(false);
    EXPECT_NO_THROW(closed.updateAppointmentStatus(QStringLiteral("A-1"), QStringLiteral("cancelled")));
}

TEST_F(AppointmentBookingTest, ExportedCourseMatchesGoldenAndParsesBack)
{
    holiday(QDate(2024, 8, 15), QStringLiteral("Independence Day"));
    const Recurrence rule(RecurrenceUnit::weekly, 1, 4);
    // Thursday 8 August 2024 (Thursday 15th is a holiday: the visit moves to Friday 16th), and a
    // course starting on Sunday 11 August (moved to Monday 12th).
    const QStringList timed = AppointmentSeries::book(a->appointments, a->binding(), ClinicDateTime::local(2024, 8, 8, 11, 15),
                                                      QStringLiteral("P1-T"), QString(), QStringLiteral("Asha"), rule);
    // This course starts at midnight and gets no booked time, so its visits are exported as whole
    // days: the first start reads 2024-08-12, with no time.
    const QStringList allDay = AppointmentSeries::book(a->appointments, a->binding(), ClinicDateTime::local(2024, 8, 11),
                                                       QStringLiteral("P2-T"), QString(), QStringLiteral("Ravi"), rule);
    // The timed course's visits carry a booked time so that the calendar shows them timed.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET appointment_time = '11:15', notes = 'Dressing; bring "
                                         "the old report' WHERE recurrence_rule <> '' AND patient_id = 'P1-T'"));
    a->appointments.updateAppointmentStatus(allDay[1], QStringLiteral("cancelled"));
    // The export is handed this clock, so it is set to a fixed time before the text is compared
    // byte for byte.
    clock->setLocal(2024, 8, 7, 18, 0);
    // The order timed + allDay fixes the names: the timed visits become course-1 to course-4, the
    // others course-5 to course-8. The cancelled allDay[1] is therefore course-6.
    const QString text = normalizedUids(
        AppointmentSeries::exportRange(a->appointments, QStringLiteral("City Clinic"), ClinicDateTime::local(2024, 8, 1),
                                       QStringLiteral("12 MG Road, Pune"), ClinicDateTime::local(2024, 9, 30), *clock),
        timed + allDay);
    EXPECT_FALSE(text.contains(QStringLiteral("course-6@")));  // the cancelled visit stays out

    calendarcheck::expectGolden(text, QStringLiteral("course_export.ics"));
    const QStringList parsed = calendarcheck::parsedByDebian(text);
    // The parser reports timed starts in UTC: 11:15 in India is 05:45. Eight visits were booked
    // and one cancelled, which leaves seven starts, listed in time order because the loop below
    // compares by position.
    const QStringList expectedStarts{"2024-08-08T05:45:00+00:00", "2024-08-12", "2024-08-16T05:45:00+00:00",
                                     "2024-08-22T05:45:00+00:00", "2024-08-24", "2024-08-29T05:45:00+00:00",
                                     "2024-08-31"};
    // A wrong count ends the test here, before the loop indexes both lists.
    ASSERT_EQ(parsed.size(), expectedStarts.size());
    for (int i = 0; i < parsed.size(); ++i)
        EXPECT_TRUE(parsed[i].contains(QStringLiteral("\"start\": \"%1\"").arg(expectedStarts[i]))) << parsed[i].toStdString();
    // A semicolon has to be escaped in iCalendar text, so reading the note back with a plain one
    // shows that the escaping was written and undone correctly.
    EXPECT_TRUE(parsed[0].contains(u"\"description\": \"Dressing; bring the old report\"")) << parsed[0].toStdString();
    // The exported events must not carry the patient's name or number; the parsed lines are
    // searched for those of the timed course.
    for (const QString& line : parsed)
        EXPECT_FALSE(line.contains(u"Asha") || line.contains(u"P1-T")) << line.toStdString();
}

}  // namespace
}  // namespace visittest
