/*
 * Tests the appointment store against a real clinic database: day reads, inserts, status and queue
 * writes, tokens, merging between two devices and the search for next visits. Tests mostly write
 * through the store and then look at three things: the stored row, the count of stored appointment
 * events and the notifications taken by drainEvents. Draining empties the list, so tests drain
 * after their setup to see just what the next step sends. The fixture's flags for an open database
 * and a current binding are switched off to reach the refusals, and its clock moves only when a
 * test sets it.
 */
#include "visit_store_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/appointments/opd_queue.h"
#include "support/thrown_message.h"

namespace visittest {
namespace {

// The three ids differ in the last digit alone, so kA sorts before kB and kB before kC. The merge
// test relies on this, because the lower id keeps a disputed token.
const QString kA = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6001");
const QString kB = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6002");
const QString kC = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6003");

// Keeps the order of the rows, so comparing its result with a list checks the sorting as well as
// the members.
QStringList idsOf(const QList<JsonObject>& rows)
{
    QStringList ids;
    for (const auto& r : rows)
        ids.append(r.value(QStringLiteral("id")).toString());
    return ids;
}

// A visit belongs to the calendar day of its local time. The row on the 2nd is marked deleted, so
// that day must read as empty even though its row is still in the table.
TEST_F(VisitStoreTest, DayReadsKeepTheLocalCalendarDay)
{
    book(*a, kA, ClinicDateTime::local(2024, 6, 1, 23, 30));
    book(*a, kB, ClinicDateTime::local(2024, 6, 2, 9, 0));
    a->device.db->execute(QStringLiteral("UPDATE appointments SET deleted_at = '2024-05-29T00:00:00.000Z' WHERE id = ?"), {kB});
    // 23:30 on the 1st lies inside the 2nd's ±24 h window, yet belongs to the 1st only.
    EXPECT_EQ(idsOf(a->appointments.getAppointmentsForDate(ClinicDateTime::local(2024, 6, 1))), QStringList{kA});
    EXPECT_TRUE(a->appointments.getAppointmentsForDate(ClinicDateTime::local(2024, 6, 2, 12)).isEmpty());
    // The hour of the argument plays no part: asking at 18:00 gives the same day as asking at
    // midnight.
    EXPECT_EQ(a->appointments.getAppointmentCountForDate(ClinicDateTime::local(2024, 6, 1, 18)), 1);
    EXPECT_EQ(idsOf(a->appointments.getAppointmentsForDateRange(ClinicDateTime::local(2024, 6, 1),
                                                                 ClinicDateTime::local(2024, 6, 2))),
              QStringList{kA});

    // Enrichment takes the live name and mobile of the patient row, never writing them.
    a->device.insertRaw(QStringLiteral("P1-T"), QStringLiteral("Asha R. Kulkarni"));
    const auto rows = a->appointments.getAppointmentsForDate(ClinicDateTime::local(2024, 6, 1));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha R. Kulkarni"));
    EXPECT_EQ(rows[0].value(QStringLiteral("patient_mobile")).toString(), QStringLiteral("+919876543210"));
    // The stored row still has the name given at booking; the newer name exists only in the rows
    // that the read returned.
    EXPECT_EQ(a->row(kA).value(QStringLiteral("patient_name")).toString(), QStringLiteral("Asha Rao"));

    // With the database closed, reads answer with an empty list, zero or no row instead of
    // throwing, unlike the inserts tested further down.
    a->device.open = false;
    EXPECT_TRUE(a->appointments.getAppointmentsForDate(ClinicDateTime::local(2024, 6, 1)).isEmpty());
    EXPECT_EQ(a->appointments.getAppointmentCountForDate(ClinicDateTime::local(2024, 6, 1)), 0);
    EXPECT_FALSE(a->appointments.getAppointment(kA));
}

// The day read is the stored rows in their column order, only the name and mobile taken from a
// linked patient that has them; rows linked to nobody (a number no patient holds, an empty
// patient_id beside a patient whose number is empty) keep their own.
TEST_F(VisitStoreTest, TheDayReadIsTheStoredRowsWithTheirLivePatient)
{
    // Three kinds of link: kA to a patient that exists, kB to a number nobody has, kC to an empty
    // number. The patient with an empty number is there to show that two empty values do not count
    // as a match.
    book(*a, kA, ClinicDateTime::local(2024, 6, 1, 9, 0));
    book(*a, kB, ClinicDateTime::local(2024, 6, 1, 10, 0), QStringLiteral("P404-T"));
    a->insertRaw(kC, QStringLiteral("2024-06-01T11:00:00.000"), QString());
    a->device.insertRaw(QStringLiteral("P1-T"), QStringLiteral("Asha R. Kulkarni"));
    a->device.insertRaw(QString(), QStringLiteral("Numberless"));
    const auto rows = a->appointments.getAppointmentsForDate(ClinicDateTime::local(2024, 6, 1, 15));
    ASSERT_EQ(idsOf(rows), (QStringList{kA, kB, kC}));
    // The expectation is the stored row with one field replaced, so a field that is added, lost or
    // changed by the read fails the comparison.
    JsonObject expectedA = a->row(kA);
    expectedA.insert(QStringLiteral("patient_name"), QStringLiteral("Asha R. Kulkarni"));  // its mobile is empty: the stored one stays
    EXPECT_TRUE(rows[0] == expectedA);
    // The key lists are compared in order, so a read that returns the columns in another order
    // fails here.
    EXPECT_EQ(rows[0].keys(), a->row(kA).keys());
    EXPECT_TRUE(rows[1] == a->row(kB));
    EXPECT_TRUE(rows[2] == a->row(kC));
    EXPECT_EQ(rows[2].value(QStringLiteral("patient_name")).toString(), QString());
}

TEST_F(VisitStoreTest, EveryStoredFormOfTheDateFindsItsLocalDay)
{
    book(*a, kA, ClinicDateTime::local(2024, 6, 1, 9, 0));
    // (TZ=Asia/Kolkata: 20:00Z on 31 May is 01:30 on 1 June.)
    const struct {
        // Text without a zone is taken as local time, while a Z or an offset is converted first:
        // 20:00Z on 1 June is 01:30 on 2 June, so that row is not found on the 1st. A bare date
        // counts as the start of its day.
        const char* stored;
        // Fields out of range are refused, not carried over: 09:60 would roll to 10:00 and
        // 09:00:61 to 09:01:01, both still on 1 June, yet both rows must be left out. Unreadable
        // text hides the row and does not make the read fail.
        bool onFirstJune;
    } cases[] = {
        {"2024-06-01T09:00:00.000", true},   {"2024-06-01T23:59:59", true},     {"2024-06-01T00:00:00.1", true},
        {"2024-06-01T09:00:00.1234567", true}, {"2024-05-31T20:00:00.000Z", true}, {"2024-06-01T20:00:00.000Z", false},
        {"2024-06-01T09:00:00+05:30", true}, {"2024-06-01 09:00", true},          {"2024-06-01", true},
        {"2024-05-31T23:59:59.999", false},  {"2024-06-01T24:00:00", false},      {"2024-06-31T09:00:00", false},
        {"2024-06-01T09:00:00.", false},     {"not a date", false},
        // Either side of the hours read from the fields alone, and fields no clock has.
        {"2024-06-01T02:59:59", true},       {"2024-06-01T03:00:00", true},     {"2024-06-01T20:59:59.999", true},
        {"2024-06-01T21:00:00", true},       {"2024-06-01T09:60:00", false},    {"2024-06-01T09:00:61", false},
        {"2024-02-30T09:00:00", false},      {"2024-06-01T09:0a:00", false},    {"2024-06-01T09:00:00.12x", false},
    };
    for (const auto& c : cases) {
        // Written with plain SQL because the store writes the date in a form of its own and could
        // not produce most of these texts.
        a->device.db->execute(QStringLiteral("UPDATE appointments SET appointment_date = ? WHERE id = ?"),
                              {QString::fromLatin1(c.stored), kA});
        EXPECT_EQ(a->appointments.getAppointmentsForDate(ClinicDateTime::local(2024, 6, 1)).size(), c.onFirstJune ? 1 : 0) << c.stored;
    }
}

// An insert may be repeated with the same content, for example after an unclear result, but an id
// that already stands for different content is refused.
TEST_F(VisitStoreTest, InsertIsIdempotentAndRefusesADifferentRow)
{
    const auto n = booking(kA, ClinicDateTime::local(2024, 6, 3));
    a->appointments.insertAppointment(n, a->binding());
    a->appointments.insertAppointment(n, a->binding());
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM appointments")), 1);
    EXPECT_EQ(a->appointmentEvents(), 2);  // the repeat commits the stored row again
    EXPECT_EQ(a->drainEvents(), (QStringList{"appointment_added", "appointment_added"}));
    const JsonObject stored = a->row(kA);
    // The appointment time is stored as local time without a zone, while created_at is UTC: the
    // fixture's clock stands at 10:00 in India, which is 04:30Z.
    EXPECT_EQ(stored.value(QStringLiteral("appointment_date")).toString(), QStringLiteral("2024-06-03T00:00:00.000"));
    EXPECT_EQ(stored.value(QStringLiteral("status")).toString(), QStringLiteral("scheduled"));
    EXPECT_EQ(stored.value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-05-29T04:30:00.000Z"));

    // The status change makes the stored row differ from n, so the very insert that was accepted
    // twice above is now a conflict.
    a->appointments.updateAppointmentStatus(kA, QStringLiteral("arrived"));
    EXPECT_EQ(thrownMessage<StateError>([&] { a->appointments.insertAppointment(n, a->binding()); }),
              QStringLiteral("dental_appointment_id_conflict"));

    // Blank ids, a closed database and a stale binding (before or inside the commit) write nothing.
    const qint64 before = a->appointmentEvents();
    auto blank = booking(QStringLiteral("  "), ClinicDateTime::local(2024, 6, 3));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { a->appointments.insertAppointment(blank, a->binding()); }),
              QStringLiteral("A nonempty canonical ID is required."));
    // Here the binding passes the first check and fails the one inside the commit, so the write
    // must be undone; the next case fails at the first check.
    a->currentInside = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { book(*a, kB, ClinicDateTime::local(2024, 6, 4)); }),
              QStringLiteral("appointment_database_rebound"));
    a->current = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { book(*a, kB, ClinicDateTime::local(2024, 6, 4)); }),
              QStringLiteral("appointment_database_rebound"));
    // The binding is still stale at this point, yet the message is about the closed database, so
    // that check comes first.
    a->device.open = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { book(*a, kB, ClinicDateTime::local(2024, 6, 4)); }),
              QStringLiteral("The clinic database is not open."));
    // Asks the database handle directly, because the store's own reads give nothing while the
    // fixture reports the database as closed.
    EXPECT_EQ(a->device.db->queryValue(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE id = ?"), {kB}).toInteger(), 0);
    EXPECT_EQ(a->appointmentEvents(), before);
}

// A course of visits goes in as one unit: a conflict on one row takes back the rows written before
// it.
TEST_F(VisitStoreTest, ACourseIsStoredWhollyOrNotAtAll)
{
    QList<AppointmentRecords::NewAppointment> course{booking(kA, ClinicDateTime::local(2024, 6, 3)),
                                                     booking(kB, ClinicDateTime::local(2024, 6, 10)),
                                                     booking(kC, ClinicDateTime::local(2024, 6, 17))};
    // The third row's id is taken by a different appointment: the first two roll back with it.
    book(*a, kC, ClinicDateTime::local(2024, 7, 1));
    // Clears the notification of the booking above, so the empty list checked below shows that the
    // failed course sent none.
    a->drainEvents();
    EXPECT_EQ(thrownMessage<StateError>([&] { a->appointments.insertAppointments(course, a->binding()); }),
              QStringLiteral("dental_appointment_id_conflict"));
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM appointments")), 1);
    // The one event left belongs to the single booking; the events of the two rows that were
    // rolled back have gone with them.
    EXPECT_EQ(a->appointmentEvents(), 1);
    EXPECT_TRUE(a->drainEvents().isEmpty());

    // A free id for the third visit is enough for the same list to succeed, which shows that
    // nothing of kA and kB was left behind by the failed attempt.
    course[2].id = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6004");
    for (auto& c : course) {
        c.recurrenceRule = QStringLiteral("FREQ=WEEKLY;INTERVAL=1;COUNT=3");
        c.recurrenceGroup = QStringLiteral("series-1");
    }
    a->appointments.insertAppointments(course, a->binding());
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE recurrence_group = 'series-1' AND "
                                      "recurrence_rule = 'FREQ=WEEKLY;INTERVAL=1;COUNT=3'")),
              3);
    EXPECT_EQ(a->drainEvents().size(), 3);
}

// Status names must match exactly, and a deleted visit cannot get a new status.
TEST_F(VisitStoreTest, StatusWritesKnownValuesOnLiveVisitsOnly)
{
    book(*a, kA, ClinicDateTime::local(2024, 6, 3));
    a->drainEvents();
    // Wrong letter case, an unknown word and a null text are refused alike, before anything is
    // written.
    for (const QString& bad : {QStringLiteral("Arrived"), QStringLiteral("seen"), QString()})
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { a->appointments.updateAppointmentStatus(kA, bad); }),
                  QStringLiteral("Unknown appointment status"));
    // Goes through the five known statuses in order and leaves the visit at the last one, no_show,
    // which the check after the refused change relies on.
    for (const QString& status : AppointmentRecords::statuses()) {
        a->appointments.updateAppointmentStatus(kA, status);
        EXPECT_EQ(a->row(kA).value(QStringLiteral("status")).toString(), status);
    }
    EXPECT_EQ(a->drainEvents().size(), 5);

    const qint64 before = a->appointmentEvents();
    a->appointments.updateAppointmentStatus(kB, QStringLiteral("done"));  // unknown id: nothing
    // Has no WHERE clause, so each appointment in the table is marked deleted.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET deleted_at = '2024-05-29T00:00:00.000Z'"));
    EXPECT_EQ(thrownMessage<StateError>([&] { a->appointments.updateAppointmentStatus(kA, QStringLiteral("arrived")); }),
              QStringLiteral("This visit is no longer available."));
    EXPECT_EQ(a->row(kA).value(QStringLiteral("status")).toString(), QStringLiteral("no_show"));
    // On a deleted visit these two calls do nothing and raise no error, whereas the status change
    // above throws. The unchanged event count and the empty notification list cover both ways.
    a->appointments.setRecurrence(kA, a->binding(), QStringLiteral("g"), QStringLiteral("FREQ=DAILY;INTERVAL=1;COUNT=2"));
    a->appointments.callQueueEntry(kA);
    EXPECT_EQ(a->appointmentEvents(), before);
    EXPECT_TRUE(a->drainEvents().isEmpty());
}

TEST_F(VisitStoreTest, FieldWritesAndQueueMarks)
{
    book(*a, kA, ClinicDateTime::local(2024, 5, 29));
    a->drainEvents();
    a->appointments.setConsultationMode(kA, ConsultationMode::video);
    a->appointments.callQueueEntry(kA);
    // Moves the clock five minutes between call and skip, so the two marks get different times:
    // 10:00 is stored as 04:30Z and 10:05 as 04:35Z.
    clock->setLocal(2024, 5, 29, 10, 5);
    a->appointments.skipQueueEntry(kA);
    a->appointments.setRecurrence(kA, a->binding(), QStringLiteral("g-1"), QStringLiteral("FREQ=DAILY;INTERVAL=1;COUNT=2"));
    const JsonObject row = a->row(kA);
    EXPECT_EQ(row.value(QStringLiteral("consultation_mode")).toString(), QStringLiteral("video"));
    EXPECT_EQ(row.value(QStringLiteral("called_at")).toString(), QStringLiteral("2024-05-29T04:30:00.000Z"));
    EXPECT_EQ(row.value(QStringLiteral("skipped_at")).toString(), QStringLiteral("2024-05-29T04:35:00.000Z"));
    EXPECT_EQ(row.value(QStringLiteral("recurrence_group")).toString(), QStringLiteral("g-1"));
    // Four calls are made above and five updates are expected, so notifications are not one per
    // call; keep this in mind when adding a write to this test.
    EXPECT_EQ(a->drainEvents(), QStringList(5, QStringLiteral("appointment_updated")));
    // Changing the recurrence needs a current binding, and the refusal is the same as for an
    // insert.
    a->current = false;
    EXPECT_EQ(thrownMessage<StateError>(
                  [&] { a->appointments.setRecurrence(kA, a->binding(), QStringLiteral("g-2"), QStringLiteral("x")); }),
              QStringLiteral("appointment_database_rebound"));
}

// A token is counted within the visit's own day, and once given it stays with the visit.
TEST_F(VisitStoreTest, TokensAreStablePerDay)
{
    book(*a, kA, ClinicDateTime::local(2024, 5, 29, 9, 0));
    book(*a, kB, ClinicDateTime::local(2024, 5, 29, 9, 15));
    book(*a, kC, ClinicDateTime::local(2024, 5, 30, 9, 0));
    a->drainEvents();
    EXPECT_EQ(a->appointments.issueQueueToken(kA), 1);
    EXPECT_EQ(a->appointments.issueQueueToken(kB), 2);
    const qint64 events = a->appointmentEvents();
    // The id is trimmed before the search, so the leading space still finds kA.
    EXPECT_EQ(a->appointments.issueQueueToken(QStringLiteral(" ") + kA), 1);  // kept, not written again
    EXPECT_EQ(a->appointmentEvents(), events);
    EXPECT_EQ(a->appointments.issueQueueToken(kC), 1);  // the next day starts again at 1
    // Zero means that no token was issued, here because there is no such visit; the closed
    // database below gives zero too. Callers must not show it as a number.
    EXPECT_EQ(a->appointments.issueQueueToken(QStringLiteral("unknown")), 0);
    // Three first issues give three notifications; the repeated request and the unknown id add
    // none.
    EXPECT_EQ(a->drainEvents().size(), 3);

    // A deleted row's token no longer counts.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET deleted_at = '2024-05-29T01:00:00.000Z' WHERE id = ?"), {kB});
    const QString late = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6009");
    book(*a, late, ClinicDateTime::local(2024, 5, 29, 17, 0));
    // With kB deleted, the highest token that counts on that day is kA's 1, so the late visit gets
    // 2, the number kB had.
    EXPECT_EQ(a->appointments.issueQueueToken(late), 2);
    a->device.open = false;
    EXPECT_EQ(a->appointments.issueQueueToken(kA), 0);
}

// Two devices of one clinic issue tokens for the same day while apart, then exchange their rows
// through the inbound entry point: neither database ever holds one number twice, and after the
// renumbering travels back both hold the same numbering.
TEST_F(VisitStoreTest, TokensIssuedApartNeverCollideAfterMerge)
{
    // Both devices take their time from the same test clock, so the times of their changes can be
    // compared in the merge.
    VisitDevice& other = second();
    const ClinicDateTime day = ClinicDateTime::local(2024, 5, 29, 9, 0);
    book(*a, kA, day);
    book(*a, kC, day.plusMicros(60'000'000));
    book(other, kB, day.plusMicros(30'000'000));
    EXPECT_EQ(a->appointments.issueQueueToken(kA), 1);
    EXPECT_EQ(a->appointments.issueQueueToken(kC), 2);
    // The other device issues its token a minute later and, knowing nothing of the first device's
    // rows, gives out number 1 again. This is the collision the merge has to settle.
    clock->setLocal(2024, 5, 29, 10, 1);
    EXPECT_EQ(other.appointments.issueQueueToken(kB), 1);

    // Sends the whole stored row, as a sync would, and returns whether the receiver applied it. A
    // copy that the receiver already has in a newer form may be turned down, so exchange does not
    // check the result.
    auto ship = [](VisitDevice& from, VisitDevice& to, const QString& id) {
        const auto rows = from.device.db->query(QStringLiteral("SELECT * FROM appointments WHERE id = ?"), {id});
        return to.appointments.applyInbound(SyncStoredRow::fromSql(rows.first()));
    };
    auto duplicates = [&](VisitDevice& d) { return OpdQueue::duplicateTokens(d.appointments.getAppointmentsForDate(day)); };

    int minute = 2;
    // Moves the clock on before each delivery, so a renumbering done on arrival is newer than the
    // rows it answers to. There are 21 deliveries in this test, which run from 10:02 to 10:22 and
    // stay within the hour. Duplicates are looked for after each one, not just at the end.
    auto exchange = [&](VisitDevice& from, VisitDevice& to, const QString& id) {
        clock->setLocal(2024, 5, 29, 10, minute++);
        ship(from, to, id);
        EXPECT_TRUE(duplicates(to).isEmpty()) << id.toStdString();
    };
    // kB arrives with token 1, which kA holds here. Token 2 is kC's, so kB has to go to 3.
    exchange(other, *a, kB);
    // The lower id keeps its number; kB moved to the day's next free token.
    EXPECT_EQ(OpdQueue::tokenOf(a->row(kA)), 1);
    EXPECT_EQ(OpdQueue::tokenOf(a->row(kC)), 2);
    EXPECT_EQ(OpdQueue::tokenOf(a->row(kB)), 3);
    // The other device has not heard of the renumbering and still holds kB as 1, so the arrival of
    // kA with 1 forces a change there as well.
    exchange(*a, other, kA);
    exchange(*a, other, kC);
    // The renumberings are changes of their own that travel: after a few rounds both copies
    // agree, and neither ever held one token twice.
    for (int round = 0; round < 3; ++round)
        for (const QString& id : {kA, kB, kC}) {
            // Each visit goes both ways in each round, so whichever side has the newer copy can
            // pass it on.
            exchange(*a, other, id);
            exchange(other, *a, id);
        }
    // Compares the two devices with each other instead of with fixed numbers: what matters is that
    // they agree. Only kA, the lowest id, has its number fixed by the check that follows.
    for (const QString& id : {kA, kB, kC})
        EXPECT_EQ(OpdQueue::tokenOf(a->row(id)), OpdQueue::tokenOf(other.row(id))) << id.toStdString();
    EXPECT_EQ(OpdQueue::tokenOf(a->row(kA)), 1);
    EXPECT_TRUE(duplicates(*a).isEmpty());
    // An older copy of a row is not applied over a newer one.
    const auto stale = SyncStoredRow{{QStringLiteral("id"), kA}, {QStringLiteral("token_number"), 7LL},
                                     {QStringLiteral("updated_at"), QStringLiteral("2024-01-01T00:00:00.000Z")}};
    // False means that the row was turned down: its January time is older than the stored one, so
    // token 7 must not appear.
    EXPECT_FALSE(a->appointments.applyInbound(stale));
    EXPECT_EQ(OpdQueue::tokenOf(a->row(kA)), 1);
}

// For each request the store returns the patient's earliest coming visit, or nothing, in the order
// of the requests.
TEST_F(VisitStoreTest, NextAppointmentsForVisits)
{
    a->device.insertRaw(QStringLiteral("P42"), QStringLiteral("Ravi"));
    const QString self = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6010");
    a->insertRaw(self, QStringLiteral("2024-05-29T09:00:00.000"), QStringLiteral("P42"));
    // The quote characters are part of the stored patient number, and no patient row has it, so it
    // can be found only by exactly the same text.
    a->insertRaw(kA, QStringLiteral("2024-06-05T09:00:00.000"), QStringLiteral("'77'"));
    a->insertRaw(kB, QStringLiteral("2024-06-03T09:00:00.000"), QStringLiteral("P42"));
    a->insertRaw(kC, QStringLiteral("2024-05-20T09:00:00.000"), QStringLiteral("P42"));  // past
    // Each request names a patient number and the visit to leave out, if there is one. "42" has to
    // reach the rows of P42 through the patient row.
    QList<AppointmentRecords::NextVisitRequest> visits{{QStringLiteral("42"), self},
                                                       {QStringLiteral("'77'"), QString()},
                                                       {QStringLiteral("P77"), QString()}};
    // Past one chunk of visits (256), so that the second chunk is read as well.
    for (int i = 0; i < 254; ++i)
        visits.append({QStringLiteral("P42"), QString()});
    // Three requests and 254 more make 257, one above a chunk, so index 256 is alone in the second
    // chunk.
    const auto next = a->appointments.getNextAppointmentsForVisits(visits, a->binding());
    ASSERT_EQ(next.size(), 257);
    ASSERT_TRUE(next[0]);
    EXPECT_EQ(next[0]->value(QStringLiteral("id")).toString(), kB);  // found under "P42", own visit left out
    ASSERT_TRUE(next[1]);
    EXPECT_EQ(next[1]->value(QStringLiteral("id")).toString(), kA);  // no patient row: the number as given
    // P77 has no patient row to link it with other spellings, so it does not find the visit stored
    // with quotes.
    EXPECT_FALSE(next[2]);
    ASSERT_TRUE(next[256]);
    // This request leaves no visit out, so the visit of 29 May comes before the one of 3 June. The
    // clock stands at 10:00 that day and the visit was at 09:00, so visits earlier on the current
    // day still count.
    EXPECT_EQ(next[256]->value(QStringLiteral("id")).toString(), self);
    // The same request that just succeeded is refused once the binding is stale, with a message of
    // its own for this read.
    a->current = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { a->appointments.getNextAppointmentsForVisits(visits, a->binding()); }),
              QStringLiteral("next_visits_scope_changed"));
}

// A visit is listed when its day is after today and its row was created or changed today.
TEST_F(VisitStoreTest, FutureAppointmentsTouchedToday)
{
    book(*a, kA, ClinicDateTime::local(2024, 5, 29, 17, 0));  // later today: left out
    book(*a, kB, ClinicDateTime::local(2024, 6, 5, 9, 0));
    a->insertRaw(kC, QStringLiteral("2024-06-04T09:00:00.000"));
    // kC lies in the future too, but its raw insert does not count as a change made today, so kB
    // stands alone.
    EXPECT_EQ(idsOf(a->appointments.getFutureAppointmentsCreatedToday()), QStringList{kB});
    a->appointments.setConsultationMode(kC, ConsultationMode::audio);  // rescheduled/changed today
    // The change of mode brings kC in. The list is sorted by the day of the visit, so 4 June comes
    // before 5 June although kB was touched first.
    EXPECT_EQ(idsOf(a->appointments.getFutureAppointmentsCreatedToday()), (QStringList{kC, kB}));
}

}  // namespace
}  // namespace visittest
