/*
 * Checks how waiting patients are ranked for a free slot, and how an entry is written to and read
 * from JSON. Waitlist::forSlot gets all it needs as arguments, including the current time, and so
 * can be tested without a database. It first drops those who cannot take the slot, then scores the
 * rest: 40 points for a preferred weekday, 20 for a time band and one for each day waited, up to
 * 30. Entries are built relative to a fixed Monday morning, kNow, so that scores can be worked out
 * by hand.
 */
#include "services/appointments/waitlist.h"

#include "runtime/json_reader.h"

#include <gtest/gtest.h>

namespace {

const ClinicDateTime kNow = ClinicDateTime::local(2025, 3, 10, 9, 0);

WaitlistEntry entry(const char* name, int daysAgo, QSet<int> weekdays = {}, TimeBand band = TimeBand::any)
{
    WaitlistEntry e;
    e.id = QStringLiteral("id-") + QString::fromUtf8(name);
    e.patientId = QStringLiteral("P-") + QString::fromUtf8(name);
    e.patientName = QString::fromUtf8(name);
    e.mobile = QStringLiteral("9876543210");
    e.preferredWeekdays = weekdays;
    e.timeBand = band;
    // The extra hour keeps the wait clear of a day boundary: 2 days ago is 49 hours, which counts
    // as 2 whole days. The cast comes first so that the product is worked out in 64 bits; 45 days
    // in microseconds would not fit in 32.
    e.createdAt = kNow.plusMicros(-std::int64_t(daysAgo) * 86400 * 1000000 - 3600LL * 1000000).toUtc();
    return e;
}

QStringList namesOf(const QList<WaitlistMatch>& matches)
{
    QStringList names;
    for (const WaitlistMatch& m : matches)
        names << m.entry.patientName;
    return names;
}

TEST(Waitlist, BandsFilterOnlySlotsWithATime)
{
    const QList<WaitlistEntry> entries{entry("m", 0, {}, TimeBand::morning), entry("a", 0, {}, TimeBand::afternoon),
                                       entry("e", 0, {}, TimeBand::evening), entry("x", 0)};
    const auto slot1230 = ClinicDateTime::local(2025, 3, 11, 12, 30);
    const auto slot1600 = ClinicDateTime::local(2025, 3, 11, 16, 0);
    // 12:30 falls in the afternoon band and 16:00 already in the evening one. An entry without a
    // band fits both.
    EXPECT_EQ(namesOf(Waitlist::forSlot({}, entries, kNow, {}, slot1230, true)), (QStringList{"a", "x"}));
    EXPECT_EQ(namesOf(Waitlist::forSlot({}, entries, kNow, {}, slot1600, true)), (QStringList{"e", "x"}));
    const auto untimed = Waitlist::forSlot({}, entries, kNow, {}, slot1230, false);
    EXPECT_EQ(untimed.size(), 4);
    EXPECT_EQ(untimed[0].score, 20);  // the band's points count even where it was not tested
}

TEST(Waitlist, ScoresAndReasons)
{
    const auto monday10 = ClinicDateTime::local(2025, 3, 10, 10, 0);
    const auto ranked = Waitlist::forSlot(
        {}, {entry("Asha", 2, {1}, TimeBand::morning), entry("Old", 45), entry("New", 0), entry("Ravi", 1)}, kNow, {},
        monday10, true);
    ASSERT_EQ(ranked.size(), 4);
    // Asha gets 40 + 20 + 2 = 62. Old has waited 45 days but stops at 30 points, though the reason
    // still gives the real 45. Ravi follows with 1 and New with 0.
    EXPECT_EQ(ranked[0].score, 62);
    EXPECT_EQ(ranked[0].reason, QString::fromUtf16(u"asked for this day, asked for morning · waiting 2 days"));
    EXPECT_EQ(ranked[1].score, 30);
    EXPECT_EQ(ranked[1].reason, u"waiting 45 days");
    EXPECT_EQ(ranked[2].reason, u"waiting since yesterday");
    EXPECT_EQ(ranked[3].reason, u"added today");
}

TEST(Waitlist, TiesGoToTheLongerWaitThenTheName)
{
    const auto monday10 = ClinicDateTime::local(2025, 3, 10, 10, 0);
    const auto ranked = Waitlist::forSlot({}, {entry("weekday", 10, {1}), entry("band", 30, {}, TimeBand::morning),
                                               entry("bob", 5), entry("Bob", 5), entry("anil", 5)},
                                          kNow, {}, monday10, true);
    // "band" has 20 + 30 and "weekday" 40 + 10, both 50, and the longer wait goes first. The other
    // three have the same 5 points and the same wait, so the name decides, with capitals before
    // small letters: "Bob" comes before "anil".
    EXPECT_EQ(namesOf(ranked), (QStringList{"band", "weekday", "Bob", "anil", "bob"}));
    EXPECT_EQ(ranked[0].score, 50);
    EXPECT_EQ(ranked[1].score, 50);
}

TEST(Waitlist, DropsThoseWhoCannotTakeTheSlot)
{
    WaitlistEntry fulfilled = entry("fulfilled", 3);
    fulfilled.fulfilledAt = kNow.toUtc();
    WaitlistEntry noMobile = entry("nomobile", 3);
    noMobile.mobile = QStringLiteral("  ");
    WaitlistEntry early = entry("window", 3);
    // The slot is on 11 March, a day before this patient's window opens; the next entry's window
    // closed the evening before the slot.
    early.wantedFrom = ClinicDateTime::local(2025, 3, 12);
    WaitlistEntry late = entry("late", 3);
    late.wantedTo = ClinicDateTime::local(2025, 3, 10, 23, 59);
    const QList<WaitlistEntry> entries{fulfilled, noMobile, early, late, entry("offered", 3), entry("optout", 3),
                                       entry("tuesday", 3, {2}), entry("kept", 3)};
    const auto slot = ClinicDateTime::local(2025, 3, 11, 10, 0);  // a Tuesday
    // Offered and opted-out patients are matched by patient id, not by entry id. "tuesday" was
    // listed before "kept" but also wins on points, 43 against 3.
    EXPECT_EQ(namesOf(Waitlist::forSlot({QStringLiteral("P-offered")}, entries, kNow, {QStringLiteral("P-optout")},
                                        slot, true)),
              (QStringList{"tuesday", "kept"}));
}

TEST(WaitlistEntry, JsonRoundTripAndLenientReading)
{
    WaitlistEntry e = entry("Asha", 2, {5, 1, 3}, TimeBand::evening);
    e.wantedFrom = ClinicDateTime::local(2025, 3, 4, 5, 6, 7, 8);
    e.createdAt = ClinicDateTime::utcFields(2025, 3, 4, 5, 6, 7, 8);
    // Weekdays are kept in a set, which has no order, so they are sorted when written to keep the
    // text stable. Local times have no suffix, UTC times end in Z, and dates that are not set are
    // written as null.
    EXPECT_EQ(QString::fromUtf8(e.toJsonText()),
              u"{\"id\":\"id-Asha\",\"patient_id\":\"P-Asha\",\"patient_name\":\"Asha\",\"mobile\":\"9876543210\","
              "\"wanted_from\":\"2025-03-04T05:06:07.008\",\"wanted_to\":null,\"preferred_weekdays\":[1,3,5],"
              "\"time_band\":\"evening\",\"note\":\"\",\"created_at\":\"2025-03-04T05:06:07.008Z\",\"fulfilled_at\":null}");
    const auto back = WaitlistEntry::tryFromJson(JsonValue(e.toJson()));
    ASSERT_TRUE(back);
    // Comparing the texts covers each field that is written, without naming them one by one.
    EXPECT_EQ(back->toJsonText(), e.toJsonText());

    const auto read = [](const char* json) {
        const auto parsed = JsonReader::read(QByteArray(json));
        return WaitlistEntry::tryFromJson(parsed.value);
    };
    const auto lenient = read(R"({"patient_id":" P1 ","created_at":"2025-03-01","preferred_weekdays":[0,8,"3",3,3.5],
                                  "time_band":"Morning"})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->patientId, u"P1");
    // 0 and 8 lie outside 1 to 7 and 3.5 is not a whole number, so they are dropped without losing
    // the entry. "3" as text adds nothing to the plain 3.
    EXPECT_EQ(lenient->preferredWeekdays, QSet<int>{3});
    // Band names are matched by case, so "Morning" is unknown and reads as any, which excludes
    // nobody from a slot.
    EXPECT_EQ(lenient->timeBand, TimeBand::any);
    // A patient id and a readable creation date are the least an entry needs. Without them, or if
    // the JSON is not an object, there is no entry at all.
    EXPECT_FALSE(read(R"({"patient_id":"  ","created_at":"2025-03-01"})"));
    EXPECT_FALSE(read(R"({"patient_id":"P1","created_at":"yesterday"})"));
    EXPECT_FALSE(read(R"([1,2])"));
    EXPECT_EQ(TimeBands::fromWire(QStringLiteral(" afternoon ")), TimeBand::afternoon);
    EXPECT_EQ(TimeBands::fromWire(nullptr), TimeBand::any);
}

TEST(WaitlistEntry, DaysWaitingTruncatesTowardZero)
{
    WaitlistEntry e;
    e.createdAt = ClinicDateTime::utcFields(2025, 3, 1, 12);
    // 47 hours 59 minutes is one whole day; the minute after makes it two.
    EXPECT_EQ(e.daysWaiting(ClinicDateTime::utcFields(2025, 3, 3, 11, 59)), 1);
    EXPECT_EQ(e.daysWaiting(ClinicDateTime::utcFields(2025, 3, 3, 12)), 2);
    // A creation time in the future gives zero or less. 23 hours ahead is 0 and 49 hours ahead is
    // -2, where rounding down would give -1 and -3.
    EXPECT_EQ(e.daysWaiting(ClinicDateTime::utcFields(2025, 2, 28, 13)), 0);
    EXPECT_EQ(e.daysWaiting(ClinicDateTime::utcFields(2025, 2, 27, 11)), -2);
}

}  // namespace
