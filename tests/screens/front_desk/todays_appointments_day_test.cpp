// The rules of today's list: its order, its header chip and card texts, the freed slot of a
// cancelled visit, and one load over a real clinic database (next visits, sent counts, the
// binding check).

#include "screens/front_desk/todays_appointments_day.h"
#include "screens/front_desk/todays_appointments_fixture.h"

#include "runtime/state_error.h"
#include "services/outreach/message_log_store.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using front_desk_test::FrontDeskClinic;

namespace {

// The date defaults to midnight of the clock's day. Without a time the key is left out altogether,
// which differs from the blank time tested further down.
JsonObject row(const char* name, const char* time = nullptr, const char* date = "2025-03-14T00:00:00.000")
{
    JsonObject r;
    r.insert(QStringLiteral("patient_name"), QString::fromUtf8(name));
    r.insert(QStringLiteral("appointment_date"), QString::fromLatin1(date));
    if (time)
        r.insert(QStringLiteral("appointment_time"), QString::fromLatin1(time));
    return r;
}

// One clock serves the rule tests, and each call sets it back to 08:30 on Friday 14 March 2025, so
// no test inherits another's time. Being static, the returned reference stays valid.
SettableClock& friday()
{
    static SettableClock clock;
    clock.setLocal(2025, 3, 14, 8, 30);
    return clock;
}

}  // namespace

TEST(TodaysAppointmentsDayRules, TheDayOrderPutsBookedTimesFirstThenLowerCasedNames)
{
    const SettableClock& c = friday();
    struct Case {
        JsonObject a, b;
        // Positive means a comes after b, negative before, and zero that neither key separates
        // them.
        int sign;
        const char* why;
    };
    // Each pair isolates one rule. "9:00" and "09:00" read as the same time, so asha precedes Bala
    // by name; comparing the raw text would have put "09:00" first. "25:00" counts as no time, so
    // Amy falls behind Zed although her name sorts earlier.
    const std::vector<Case> cases{
        {row("Bala", "10:30"), row("Asha", "09:00"), 1, "earlier booked time first"},
        {row("carol"), row("Bala", "10:30"), 1, "a booked time before none"},
        {row("Dev"), row("carol"), 1, "names lower-cased: carol before Dev"},
        {row("asha", "9:00"), row("Bala", "09:00"), -1, "equal times go on to the names; one hour digit reads"},
        {row("Zed", nullptr, "2025-03-14T08:00:00.000"), row("Amy"), 1, "a time inside the date is not a booked time"},
        {row("Amy", "25:00"), row("Zed", "23:00"), 1, "an impossible time is no booked time"},
        {row("Same", "11:00"), row("same", "11:00"), 0, "equal on both keys"},
    };
    for (const Case& k : cases) {
        const int got = TodaysAppointmentsDay::dayOrder(k.a, k.b, c);
        // Only the sign is compared, so the size of the result is free: 7 becomes 1 and -3 becomes
        // -1.
        EXPECT_EQ((got > 0) - (got < 0), k.sign) << k.why;
    }
}

TEST(TodaysAppointmentsDayRules, TheChipAndTheCardTextsFollowTheRow)
{
    const SettableClock& c = friday();
    const ClinicDateTime day = ClinicDateTime::now(c);
    EXPECT_EQ(TodaysAppointmentsDay::chipText(day, QStringLiteral("Holi"), 3), QStringLiteral("14 Mar · Holi · 3 patients"));
    // Without a holiday its part vanishes along with its separator, and a count of one is
    // singular.
    EXPECT_EQ(TodaysAppointmentsDay::chipText(day, std::nullopt, 1), QStringLiteral("14 Mar · 1 patient"));
    // A holiday gives the warning tone even with no patients; without one, the count decides
    // between info and neutral.
    EXPECT_EQ(TodaysAppointmentsDay::chipTone(QStringLiteral("Holi"), 0), ClinicalStatusTone::warning);
    EXPECT_EQ(TodaysAppointmentsDay::chipTone(std::nullopt, 2), ClinicalStatusTone::info);
    EXPECT_EQ(TodaysAppointmentsDay::chipTone(std::nullopt, 0), ClinicalStatusTone::neutral);
    EXPECT_EQ(TodaysAppointmentsDay::chipIcon(QStringLiteral("Holi")), ClinicalIcon::celebration);
    // The text follows the day passed in, not the clock, and the day number has no leading zero.
    EXPECT_EQ(TodaysAppointmentsDay::emptyDayText(ClinicDateTime::local(2025, 3, 5, 9)), QStringLiteral("5 March 2025 · Wednesday"));

    struct Line {
        JsonObject row;
        QString schedule;
    };
    JsonObject video = row("Asha", "09:00");
    video.insert(QStringLiteral("status"), QStringLiteral("arrived"));
    video.insert(QStringLiteral("consultation_mode"), QStringLiteral("video"));
    JsonObject missed = row("Bala");
    missed.insert(QStringLiteral("status"), QStringLiteral("no_show"));
    // No booked time here, only 16:45 inside the date. The card does show that as 04:45 PM, while
    // dayOrder() does not treat such a time as booked. The plain "scheduled" status adds nothing
    // to the line.
    JsonObject scheduled = row("carol", nullptr, "2025-03-14T16:45:00.000");
    scheduled.insert(QStringLiteral("status"), QStringLiteral("scheduled"));
    const std::vector<Line> lines{
        {video, QStringLiteral("Today · 09:00 AM · Arrived · ") + ConsultationMode::video.label()},
        {missed, QStringLiteral("Today · time not booked · No show")},
        {scheduled, QStringLiteral("Today · 04:45 PM")},
    };
    for (const Line& l : lines)
        EXPECT_EQ(TodaysAppointmentsDay::scheduleLine(l.row, c), l.schedule);

    // A missing next visit takes precedence over the attempt count, here 3, in both the text and
    // the tone.
    EXPECT_EQ(TodaysAppointmentsDay::messageState(false, 3), QStringLiteral("Next visit missing"));
    EXPECT_EQ(TodaysAppointmentsDay::messageTone(false, 3), ClinicalStatusTone::warning);
    EXPECT_EQ(TodaysAppointmentsDay::messageState(true, 0), QStringLiteral("Message ready"));
    EXPECT_EQ(TodaysAppointmentsDay::messageState(true, 1), QStringLiteral("1 attempt recorded"));
    EXPECT_EQ(TodaysAppointmentsDay::messageState(true, 2), QStringLiteral("2 attempts recorded"));
    EXPECT_EQ(TodaysAppointmentsDay::messageTone(true, 2), ClinicalStatusTone::success);

    // The next visit's date text reads its own day and booked time.
    EXPECT_EQ(TodaysAppointmentsDay::nextVisitDateText(row("X", "10:30", "2025-03-12T00:00:00.000"), c),
              QStringLiteral("12 March 2025 (Wednesday) at 10:30 AM"));
    EXPECT_EQ(TodaysAppointmentsDay::nextVisitDateText(row("X", nullptr, "2025-03-12T00:00:00.000"), c),
              QStringLiteral("12 March 2025 (Wednesday)"));
    EXPECT_EQ(TodaysAppointmentsDay::nextVisitDateText(std::nullopt, c), QStringLiteral("to be scheduled"));
    // The short card line drops the booked time that nextVisitDateText() includes.
    EXPECT_EQ(TodaysAppointmentsDay::nextVisitLine(row("X", "10:30", "2025-03-19T00:00:00.000")), QStringLiteral("Next visit · 19 Mar 2025"));
    EXPECT_EQ(TodaysAppointmentsDay::nextVisitLine(std::nullopt), QStringLiteral("Next visit not scheduled"));

    JsonObject unnamed;
    // With neither name key the card falls back to "Patient"; the camel-case key alone is accepted
    // as well.
    EXPECT_EQ(TodaysAppointmentsDay::patientName(unnamed), QStringLiteral("Patient"));
    unnamed.insert(QStringLiteral("patientName"), QStringLiteral("Camel"));
    EXPECT_EQ(TodaysAppointmentsDay::patientName(unnamed), QStringLiteral("Camel"));
    JsonObject noted = row("N");
    EXPECT_FALSE(TodaysAppointmentsDay::hasNote(noted));
    // Spaces alone are not a note. One filled field is enough, as the assessment shows below while
    // the plan is still blank.
    noted.insert(QStringLiteral("note_plan"), QStringLiteral("  "));
    EXPECT_FALSE(TodaysAppointmentsDay::hasNote(noted));
    noted.insert(QStringLiteral("note_assessment"), QStringLiteral("Caries 36"));
    EXPECT_TRUE(TodaysAppointmentsDay::hasNote(noted));
}

TEST(TodaysAppointmentsDayRules, AFreedSlotTakesTheBookedTimeOnItsDayNotTheStoredMidnight)
{
    const auto timed = TodaysAppointmentsDay::freedSlotOf(row("Bala", "10:30", "2025-03-14T00:00:00.000"));
    ASSERT_TRUE(timed.has_value());
    EXPECT_TRUE(timed->hasTime);
    // The stored date is at midnight, so 10:30 can only have come from the booked time.
    EXPECT_EQ(timed->slot, ClinicDateTime::local(2025, 3, 14, 10, 30));
    const auto untimed = TodaysAppointmentsDay::freedSlotOf(row("carol", "  ", "2025-03-14"));
    ASSERT_TRUE(untimed.has_value());
    // A blank time still frees the day, but hasTime tells the caller that the slot's midnight is
    // not a real booking time.
    EXPECT_FALSE(untimed->hasTime);
    EXPECT_EQ(untimed->slot, ClinicDateTime::local(2025, 3, 14));
    // A time that cannot be read is no time: the slot is not offered at a made-up midnight.
    EXPECT_FALSE(TodaysAppointmentsDay::freedSlotOf(row("Dev", "ten", "2025-03-14"))->hasTime);
    // Without a readable date there is no slot at all, even though the time is valid.
    EXPECT_FALSE(TodaysAppointmentsDay::freedSlotOf(row("Eve", "10:30", "tomorrow")).has_value());
}

TEST(TodaysAppointmentsDayRules, OnlyTheNewestLoadMayPublish)
{
    // Each load takes a number from begin() and may publish only while that number is the latest,
    // so a slow early load cannot overwrite a newer one.
    TodaysAppointmentsLoadGate gate;
    const int first = gate.begin();
    const int second = gate.begin();  // an event arrived while the first load ran
    EXPECT_FALSE(gate.isNewest(first));
    EXPECT_TRUE(gate.isNewest(second));
    // The begin() inside this call starts a third load, so the number just below its result is
    // already out of date.
    EXPECT_FALSE(gate.isNewest(gate.begin() - 1));
}

using TodaysAppointmentsRead = FrontDeskClinic;

TEST_F(TodaysAppointmentsRead, ALoadReadsTheDayItsNextVisitsAndTodaysAttempts)
{
    const QString asha = patient(QStringLiteral("Asha Rao"), QStringLiteral("98765 43210"));
    const QString bala = patient(QStringLiteral("Bala Iyer"), QStringLiteral("91234 56780"));
    const QString dev = patient(QStringLiteral("Dev"), QStringLiteral("99887 76655"));
    const QDate today(2025, 3, 14);
    // The 16:00 visit is booked before the 09:00 one, so the expected order cannot come from the
    // order of insertion.
    book(QStringLiteral("a-late"), asha, today, 16);
    book(QStringLiteral("a-early"), asha, today, 9);
    book(QStringLiteral("a-next"), asha, today.addDays(5), 11);
    book(QStringLiteral("b-today"), bala, today, 10, 30);
    book(QStringLiteral("b-past"), bala, today.addDays(-3), 10);
    book(QStringLiteral("b-next"), bala, today.addDays(12), 10);
    // Added after the visit twelve days out and without an hour, yet it must win as the earlier
    // day. The visit three days ago must not be picked.
    book(QStringLiteral("b-sooner"), bala, today.addDays(5));
    book(QStringLiteral("d-today"), dev, today);
    holiday(today, QStringLiteral("Holi"));
    const auto binding = service->records().captureBinding();
    service->records().messageLogs().logMessageOpened(QStringLiteral("b-today"), TodaysAppointmentsDay::kMessageType, binding);
    service->records().messageLogs().logMessageOpened(QStringLiteral("b-today"), TodaysAppointmentsDay::kMessageType, binding);
    // Another message type, so it must not raise the count: a-early stays at 0 while b-today
    // reaches 2.
    service->records().messageLogs().logMessageOpened(QStringLiteral("a-early"), QStringLiteral("reminder"), binding);

    const TodaysAppointmentsSnapshot day = TodaysAppointmentsDay::read(*service, holidays.get(), ClinicDateTime::now(*clock), *clock);
    QStringList order;
    for (const JsonObject& r : day.rows)
        order.append(TodaysAppointmentsDay::id(r) + u'=' + QString::number(TodaysAppointmentsDay::sentCount(r)));
    // Ordered 09:00, 10:30, 16:00, then Dev's visit, which has no time.
    EXPECT_EQ(order, (QStringList{"a-early=0", "b-today=2", "a-late=0", "d-today=0"}));
    EXPECT_EQ(day.holidayName, QStringLiteral("Holi"));
    // Asha's first row of today is left out, so her later visit today is her next one.
    ASSERT_TRUE(day.nextVisits.value(asha).has_value());
    EXPECT_EQ(TodaysAppointmentsDay::id(*day.nextVisits.value(asha)), QStringLiteral("a-late"));
    EXPECT_EQ(TodaysAppointmentsDay::id(*day.nextVisits.value(bala)), QStringLiteral("b-sooner"));
    // Dev has an entry holding no visit, so a caller can tell "looked up, none found" from a
    // patient who was not looked up.
    EXPECT_TRUE(day.nextVisits.contains(dev));
    EXPECT_FALSE(day.nextVisits.value(dev).has_value());

    // No binding (the database is being rebound): the load fails with its code.
    rebinding(true);
    EXPECT_EQ(thrownMessage<StateError>([&] { TodaysAppointmentsDay::read(*service, holidays.get(), ClinicDateTime::now(*clock), *clock); }),
              QStringLiteral("appointments_read_unavailable"));
    // Switched off again so the fixture is torn down in its normal state.
    rebinding(false);
}
