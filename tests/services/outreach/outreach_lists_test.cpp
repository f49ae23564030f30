/*
 * Tests the lists that suggest whom to contact: patients due for recall, rated visits, birthdays
 * and the combined dashboard list, plus dismissals and contact lookup. Rows are planted with
 * direct SQL, which allows states such as a rating without a patient; the lists are then read
 * through `out->lists`. Results depend on the settable clock, so tests about a particular day set
 * it before planting rows or reading. Opt-outs and dismissals go through the stores themselves, as
 * their stored form is part of what the lists must understand.
 */
#include "outreach_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"

using namespace outreachtest;

namespace {

// A missing column, a null and a value that is not a string all give an empty string, so a failed
// comparison does not show which of them occurred.
QString text(const SyncStoredRow& row, const char* key)
{
    const SyncStoredValue* v = row.find(QString::fromLatin1(key));
    return v && !v->isNull() && v->json().isString() ? v->json().toString() : QString();
}

// Keeps the order of the rows, so comparing with a list also checks sorting.
QStringList ids(const QList<SyncStoredRow>& rows, const char* key = "patient_id")
{
    QStringList out;
    for (const auto& r : rows)
        out << text(r, key);
    return out;
}

}  // namespace

class OutreachListsTest : public OutreachTest {
protected:
    // Deletion is a mark in `deleted_at`; the row stays in the table, and each list has to filter
    // it out.
    void patient(const QString& number, const QString& name, const QString& mobile = QString(),
                 const QString& dob = QString(), bool deleted = false)
    {
        device->insertRaw(number, name);
        db().execute(QStringLiteral("UPDATE patients SET mobile_number = ?, date_of_birth = ?, deleted_at = ? "
                                    "WHERE patient_number = ?"),
                     {mobile, dob, deleted ? SqlValue(QStringLiteral("2024-05-01T00:00:00.000Z")) : SqlValue(), number});
    }
    // The patient id need not belong to an existing patient, which the recall test uses for P6.
    void appointment(const QString& id, const QString& patientId, const QString& date, bool deleted = false)
    {
        db().execute(QStringLiteral("INSERT INTO appointments (id, patient_id, appointment_date, deleted_at) VALUES (?, ?, ?, ?)"),
                     {id, patientId, date, deleted ? SqlValue(QStringLiteral("2024-05-01T00:00:00.000Z")) : SqlValue()});
    }
    // The name is fixed to 'Stored' so that a test can tell the rating's own copy from the name in
    // the patient's row.
    void rating(const QString& patientId, int stars, const QString& ratedAt, const QString& phone = QString())
    {
        db().execute(QStringLiteral("INSERT INTO star_ratings (patient_id, patient_name, patient_phone, rating, rated_at) "
                                    "VALUES (?, 'Stored', ?, ?, ?)"),
                     {patientId, phone, stars, ratedAt});
    }
};

TEST_F(OutreachListsTest, RecallListsLivePatientsLastSeenSixMonthsAgo)
{
    // Today is 2024-05-29 (UTC date too).
    patient(QStringLiteral("P1"), QStringLiteral("Due today"), QStringLiteral("919876543210"));
    // Six months before 2024-05-29 is 2023-11-29, so this visit lies on the boundary day and still
    // counts as due.
    appointment(QStringLiteral("a1"), QStringLiteral("P1"), QStringLiteral("2023-11-29T10:00:00.000"));
    patient(QStringLiteral("P2"), QStringLiteral("Seen lately"));
    // This visit alone would make P2 due; the later one in May 2024 must decide.
    appointment(QStringLiteral("a2"), QStringLiteral("P2"), QStringLiteral("2023-11-01"));
    appointment(QStringLiteral("a3"), QStringLiteral("P2"), QStringLiteral("2024-05-01"));
    patient(QStringLiteral("P3"), QStringLiteral("Only deleted visits"));
    // The sole visit is deleted, so P3 has to be treated like P4, who was never seen.
    appointment(QStringLiteral("a4"), QStringLiteral("P3"), QStringLiteral("2023-01-01"), true);
    patient(QStringLiteral("P4"), QStringLiteral("Never seen"));
    patient(QStringLiteral("P5"), QStringLiteral("Deleted"), QString(), QString(), true);
    appointment(QStringLiteral("a5"), QStringLiteral("P5"), QStringLiteral("2023-01-01"));
    appointment(QStringLiteral("a6"), QStringLiteral("P6"), QStringLiteral("2023-01-01"));  // no patient row at all

    const auto rows = out->lists->getRecallPatients();
    EXPECT_EQ(ids(rows, "patient_number"), (QStringList{QStringLiteral("P1")}));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(text(rows[0], "last_appt"), QStringLiteral("2023-11-29T10:00:00.000"));
    EXPECT_EQ(text(rows[0], "patient_phone"), QStringLiteral("919876543210"));
    // Reading with the database closed gives an empty list instead of an error, unlike a
    // dismissal, which throws.
    device->open = false;
    EXPECT_TRUE(out->lists->getRecallPatients().isEmpty());
}

TEST_F(OutreachListsTest, RatingListsGiveOneRowPerPatientAndLeaveDeletedPatientsOut)
{
    patient(QStringLiteral("P1"), QStringLiteral("Live name"), QStringLiteral("919876543210"));
    patient(QStringLiteral("P2"), QStringLiteral("Gone"), QStringLiteral("919812345678"), QString(), true);
    // Two five-star ratings from one patient must give a single row.
    rating(QStringLiteral("P1"), 5, QStringLiteral("2024-05-01T10:00:00.000"));
    rating(QStringLiteral("P1"), 5, QStringLiteral("2024-05-02T10:00:00.000"));
    rating(QStringLiteral("P2"), 5, QStringLiteral("2024-05-03T10:00:00.000"));
    // P9 has no patient row, unlike P2, whose row is marked deleted. A missing row keeps the
    // rating in the list; a deleted one removes it.
    rating(QStringLiteral("P9"), 5, QStringLiteral("2024-04-01T10:00:00.000"), QStringLiteral("919800000009"));
    // Four stars belongs to neither list, and the zero below does not count as a low rating.
    rating(QStringLiteral("P3"), 4, QStringLiteral("2024-05-01T10:00:00.000"));
    rating(QStringLiteral("P4"), 0, QStringLiteral("2024-05-01T10:00:00.000"));
    rating(QStringLiteral("P5"), 3, QStringLiteral("2024-05-01T10:00:00.000"));
    rating(QStringLiteral("P6"), 1, QStringLiteral("2024-05-02T10:00:00.000"));

    const auto five = out->lists->getFiveStarPatients();
    EXPECT_EQ(ids(five), (QStringList{QStringLiteral("P1"), QStringLiteral("P9")}));
    EXPECT_EQ(text(five[0], "patient_name"), QStringLiteral("Live name"));
    EXPECT_EQ(text(five[0], "patient_phone"), QStringLiteral("919876543210"));
    EXPECT_EQ(text(five[1], "patient_name"), QStringLiteral("Stored"));  // no patient row: the rating's own
    // P6 comes first; its rating is both newer and lower than that of P5.
    EXPECT_EQ(ids(out->lists->getLowRatedPatients()), (QStringList{QStringLiteral("P6"), QStringLiteral("P5")}));
}

TEST_F(OutreachListsTest, BirthdaysAreFoundInEitherStoredForm)
{
    // Birthdays are matched on the day and month of the local date, whatever the year of birth.
    clock->setLocal(2024, 7, 15, 9);
    patient(QStringLiteral("P1"), QStringLiteral("Iso"), QString(), QStringLiteral("1990-07-15"));
    patient(QStringLiteral("P2"), QStringLiteral("Slashed"), QString(), QStringLiteral("15/07/1990"));
    patient(QStringLiteral("P3"), QStringLiteral("Other day"), QString(), QStringLiteral("1990-07-16"));
    patient(QStringLiteral("P4"), QStringLiteral("Deleted"), QString(), QStringLiteral("1990-07-15"), true);
    QStringList numbers;
    for (const auto& p : out->lists->getPatientsBornToday())
        numbers << p.value(QStringLiteral("patient_number")).toString();
    // Sorted because the order of birthdays is not what this test fixes.
    numbers.sort();
    EXPECT_EQ(numbers, (QStringList{QStringLiteral("P1"), QStringLiteral("P2")}));
}

TEST_F(OutreachListsTest, PendingWindowSkipsOnlyTheCandidateWhosePhoneCannotBeRead)
{
    clock->setLocal(2024, 7, 15, 9);
    patient(QStringLiteral("P1"), QStringLiteral("Recent"), QStringLiteral("919800000001"));
    patient(QStringLiteral("P2"), QStringLiteral("Due"), QStringLiteral("919800000002"));
    // P3 has a five-star rating and a birthday today, so the opt-out has to remove this patient
    // from both kinds of suggestion.
    patient(QStringLiteral("P3"), QStringLiteral("Opted out"), QStringLiteral("919800000003"), QStringLiteral("1990-07-15"));
    patient(QStringLiteral("P4"), QStringLiteral("Greeted"), QStringLiteral("919800000004"), QStringLiteral("1991-07-15"));
    // P5 has no phone at all. That differs from an unreadable one: the patient is still suggested.
    patient(QStringLiteral("P5"), QStringLiteral("Birthday"), QString(), QStringLiteral("1992-07-15"));
    for (const char* id : {"P1", "P2", "P3"})
        rating(QString::fromLatin1(id), 5, QStringLiteral("2024-05-01T10:00:00.000"));
    // With no patient row for P8, the phone comes from the rating itself.
    rating(QStringLiteral("P8"), 5, QStringLiteral("2024-04-01T10:00:00.000"), QStringLiteral("12345"));  // unreadable

    const Instant now = clock->now();
    // Writes the log row directly because the send time must be chosen. The id joins target and
    // type, so one patient can have a row for each type.
    auto sent = [&](const QString& target, const QString& type, Instant at) {
        db().execute(QStringLiteral("INSERT INTO message_logs (sync_id, target_id, message_type, status, sent_at) "
                                    "VALUES (?, ?, ?, 'opened', ?)"),
                     {target + type, target, type, at.toIsoString()});
    };
    // An hour short of seven days still hides P1, while exactly seven days, as for P2 on the next
    // line, makes the patient due again.
    sent(QStringLiteral("P1"), QStringLiteral("whatsapp_recall_five_star"), now.plusSeconds(-(6 * 86400 + 23 * 3600)));
    sent(QStringLiteral("P2"), QStringLiteral("whatsapp_recall_five_star"), now.plusSeconds(-7 * 86400));
    sent(QStringLiteral("P4"), QStringLiteral("birthday"), now.plusSeconds(-3600));
    // Given without the country code although the patient row has it, so the match works only on
    // the canonical form.
    out->limits->commitMessagingOptOutMutation(true, QStringLiteral("9800000003"));

    QStringList logged;
    // The log sink is global and captures a local list by reference; it has to be removed again
    // before this test returns.
    DebugLog::setEnabled(true);
    DebugLog::setSink([&](const QString& line) { logged << line; });
    const auto pending = out->lists->getPendingWidgetRecalls();
    DebugLog::setSink(nullptr);
    DebugLog::setEnabled(false);
    QStringList seen;
    for (const auto& row : pending)
        seen << text(row, "patient_id") + u':' + text(row, "widget_type");
    EXPECT_EQ(seen, (QStringList{QStringLiteral("P2:5-Star Recall"), QStringLiteral("P5:Birthday")}));
    // One unreadable phone costs one log line and one candidate, and the rest of the list is still
    // built. The line must not contain the number itself.
    EXPECT_EQ(logged.filter(QStringLiteral("messaging_widget_phone_invalid")).size(), 1);
    EXPECT_TRUE(logged.filter(QStringLiteral("12345")).isEmpty());
    EXPECT_EQ(out->lists->getLastMessageSentAt(QStringLiteral("P2")), now.plusSeconds(-7 * 86400));
}

TEST_F(OutreachListsTest, DismissalsHideForTheDayOrForGood)
{
    clock->setLocal(2024, 7, 15, 9);
    // The type is trimmed and the patient number is put in upper case before they form the setting
    // key. The stored value is the local date, which is what makes the dismissal end with the day.
    out->lists->dismissPatientFromDashboard(QStringLiteral(" Birthday "), QStringLiteral("p12"));
    EXPECT_EQ(device->setting(QStringLiteral("dismiss_Birthday_P12")), QStringLiteral("2024-07-15"));
    EXPECT_EQ(device->outbox(QStringLiteral("setting"), QStringLiteral("upsert")), 1);
    out->lists->dismissPatientFromDashboard(QStringLiteral("Mass_Recall"), QStringLiteral("P7"), true);
    // In an SQL LIKE pattern an underscore matches any one character, so an unescaped search for
    // Mass_Recall would also find this key and return P8.
    out->lists->dismissPatientFromDashboard(QStringLiteral("MassXRecall"), QStringLiteral("P8"), true);
    // The percent sign is the other LIKE wildcard and has to be matched literally too.
    out->lists->dismissPatientFromDashboard(QStringLiteral("50%"), QStringLiteral("P9"), true);
    EXPECT_EQ(out->lists->dismissedPatientIds(QStringLiteral("Birthday")), (QSet<QString>{QStringLiteral("P12")}));
    EXPECT_EQ(out->lists->dismissedPatientIds(QStringLiteral("Mass_Recall")), (QSet<QString>{QStringLiteral("P7")}));
    EXPECT_EQ(out->lists->dismissedPatientIds(QStringLiteral("50%")), (QSet<QString>{QStringLiteral("P9")}));
    // On the next day the stored date no longer matches, so P12 returns, while the permanent
    // dismissal of P7 stays.
    clock->setLocal(2024, 7, 16, 9);
    EXPECT_TRUE(out->lists->dismissedPatientIds(QStringLiteral("Birthday")).isEmpty());
    EXPECT_EQ(out->lists->dismissedPatientIds(QStringLiteral("Mass_Recall")), (QSet<QString>{QStringLiteral("P7")}));
    // A type or patient that is blank after trimming is refused, since it would leave part of the
    // key empty.
    EXPECT_THROW(out->lists->dismissPatientFromDashboard(QStringLiteral(" "), QStringLiteral("P1")), ArgumentError);
    EXPECT_THROW(out->lists->dismissPatientFromDashboard(QStringLiteral("Birthday"), QStringLiteral(" ")), ArgumentError);

    // With the database closed the dismissal is refused, not reported as stored: a caller
    // counting cleared patients must see it fail.
    const qint64 outboxBefore = device->outbox();
    device->open = false;
    for (const bool permanent : {false, true})
        EXPECT_EQ(thrownMessage<StateError>([&] {
                      out->lists->dismissPatientFromDashboard(QStringLiteral("Birthday"), QStringLiteral("P13"), permanent);
                  }),
                  QStringLiteral("Local database is unavailable."))
            << permanent;
    // Reopened to read the result back: neither attempt left a setting or an outbox event.
    device->open = true;
    EXPECT_FALSE(device->setting(QStringLiteral("dismiss_Birthday_P13")).has_value());
    EXPECT_EQ(device->outbox(), outboxBefore);
}

TEST_F(OutreachListsTest, ContactsComeBackOncePerLiveNumber)
{
    patient(QStringLiteral("P7"), QStringLiteral("Seven"), QStringLiteral("919800000007"));
    patient(QStringLiteral("P8"), QStringLiteral("Deleted"), QString(), QString(), true);
    // "p7 " and "P7" are one number after trimming and upper-casing, the empty entry is skipped
    // and P8 is deleted, so four inputs give one contact, filed under the normalized number.
    const auto contacts = out->lists->getPatientContactsByNumber(
        {QStringLiteral("p7 "), QStringLiteral("P7"), QString(), QStringLiteral("P8")});
    ASSERT_EQ(contacts.size(), 1);
    EXPECT_EQ(text(contacts.value(QStringLiteral("P7")), "patient_name"), QStringLiteral("Seven"));
}
