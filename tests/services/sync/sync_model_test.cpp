/*
 * Pins the value types and pure rules that sync events are built from. Entity types and actions
 * map to exact wire names, and versions parse, print and order by time, counter and device. Event
 * ids hash those pieces together, so a change in any text form would change the ids. The clock
 * tests feed each allocated or observed version back into one stored row, which makes the order of
 * calls within a test significant. The last test ties an error code to the quarantined outcome.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_apply_result.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/sync/sync_version.h"
#include "support/thrown_message.h"

#include <QHash>
#include <gtest/gtest.h>

namespace {
TEST(SyncEntityType, WireNamesRoundTripAndMatchExactly)
{
    // Wire names cannot be derived from the enumerator names: patientErasureBarrier travels as
    // patient_erasure and sharedSetting as setting. A new type needs a row here, at its place in
    // the declaration order.
    const std::pair<SyncEntityType, const char*> expected[] = {
        {SyncEntityType::patient, "patient"},
        {SyncEntityType::bill, "bill"},
        {SyncEntityType::appointment, "appointment"},
        {SyncEntityType::document, "document"},
        {SyncEntityType::rating, "rating"},
        {SyncEntityType::messageLog, "message_log"},
        {SyncEntityType::clinicalResource, "clinical_resource"},
        {SyncEntityType::patientErasureBarrier, "patient_erasure"},
        {SyncEntityType::sharedSetting, "setting"},
        {SyncEntityType::batchManifest, "batch_manifest"},
    };
    // Stops the test on a mismatch, since the loop below indexes values() by the length of this
    // table.
    ASSERT_EQ(SyncEntityType::values().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(SyncEntityType::values()[i], expected[i].first) << "declaration order";
        EXPECT_EQ(expected[i].first.entityType(), QLatin1String(expected[i].second));
        EXPECT_EQ(SyncEntityType::parse(QString::fromLatin1(expected[i].second)), expected[i].first);
    }
    // The display name uses the enumerator, messageLog, and not the wire name message_log.
    EXPECT_EQ(SyncEntityType(SyncEntityType::messageLog).displayName(), u"SyncEntityType.messageLog");
    // Parsing neither trims nor folds case, and it refuses the enumerator name messageLog as well
    // as the plural settings.
    for (const char* bad : {"Patient", " patient", "patient ", "messageLog", "", "settings"})
        EXPECT_EQ(thrownMessage<FormatError>([&] { SyncEntityType::parse(QString::fromLatin1(bad)); }), u"Unknown sync entity type.")
            << bad;
}

TEST(SyncAction, ParsesExactWireNames)
{
    EXPECT_EQ(SyncAction::parse(u"upsert"), SyncAction::upsert);
    EXPECT_EQ(SyncAction::parse(u"delete"), SyncAction::delete_);
    EXPECT_EQ(SyncAction(SyncAction::delete_).action(), u"delete");
    EXPECT_EQ(SyncAction(SyncAction::upsert).displayName(), u"SyncAction.upsert");
    // Actions follow the same rule: other case, a trailing space, an unknown word and empty text
    // are all refused.
    for (const char16_t* bad : {u"Upsert", u"delete ", u"remove", u""})
        EXPECT_EQ(thrownMessage<FormatError>([&] { SyncAction::parse(bad); }), u"Unknown sync action.");
}

TEST(SyncVersion, TextFormSplitsAtTheFirstTwoHyphens)
{
    // Only the first two hyphens separate fields, so everything after them, further hyphens
    // included, is the device id.
    const SyncVersion v = SyncVersion::parse(u"12-3-dev-a-b");
    EXPECT_EQ(v.physicalMicros(), 12);
    EXPECT_EQ(v.logical(), 3);
    EXPECT_EQ(v.sourceDeviceId(), u"dev-a-b");
    EXPECT_EQ(v.encode(), u"12-3-dev-a-b");

    // Leading zeros read, but the text form is the unpadded one: exact readers
    // compare encode() with their input.
    EXPECT_EQ(SyncVersion::parse(u"0012-0-dev").encode(), u"12-0-dev");

    // Each of the three parts must be present, and both numbers must be plain digits with no sign
    // or space. A leading hyphen leaves the first part empty, and the twenty-digit number exceeds
    // a signed 64-bit integer.
    for (const char16_t* bad : {u"-12-3-x", u"12--x", u"12-3-", u"12-3", u"12", u"", u"a-3-x", u"12-b-x",
                                u"+12-3-x", u"12-+3-x", u" 12-3-x", u"99999999999999999999-0-x"})
        EXPECT_EQ(thrownMessage<FormatError>([&] { SyncVersion::parse(bad); }), u"Invalid legacy sync version.")
            << QString::fromUtf16(bad).toStdString();
}

TEST(SyncVersion, OrdersByPhysicalLogicalThenDeviceByCodeUnit)
{
    // Each pair shows an earlier field outweighing the later ones: a sorts before b by its counter
    // although its device is larger, and b sorts before c by its time although its counter is
    // larger.
    const SyncVersion a(5, 1, QStringLiteral("b"));
    const SyncVersion b(5, 2, QStringLiteral("a"));
    const SyncVersion c(6, 0, QStringLiteral("a"));
    EXPECT_LT(a.compareTo(b), 0);
    EXPECT_LT(b.compareTo(c), 0);
    EXPECT_GT(c.compareTo(a), 0);
    EXPECT_LT(SyncVersion(5, 1, QStringLiteral("a")).compareTo(SyncVersion(5, 1, QStringLiteral("b"))), 0);
    // A prefix orders first; upper case (0x42) before lower case (0x61), never by locale.
    EXPECT_LT(SyncVersion(5, 1, QStringLiteral("dev")).compareTo(SyncVersion(5, 1, QStringLiteral("dev-2"))), 0);
    EXPECT_LT(SyncVersion(5, 1, QStringLiteral("B")).compareTo(SyncVersion(5, 1, QStringLiteral("a"))), 0);
    // U+FF21 sorts after U+D83D (a surrogate) by code unit, though its code point is smaller.
    EXPECT_GT(SyncVersion(5, 1, QString::fromUtf16(u"\uFF21")).compareTo(SyncVersion(5, 1, QString::fromUtf16(u"\U0001F600"))), 0);

    // Comparison, equality and hash must agree. If equal versions hashed differently, QHash could
    // keep both as separate keys.
    const SyncVersion same(5, 1, QStringLiteral("b"));
    EXPECT_EQ(a.compareTo(same), 0);
    EXPECT_EQ(a, same);
    EXPECT_EQ(qHash(a), qHash(same));
    EXPECT_NE(a, SyncVersion(5, 1, QStringLiteral("c")));
    QHash<SyncVersion, int> byVersion;
    byVersion.insert(a, 1);
    // The second insert replaces the value under the existing key, so the size stays 1.
    byVersion.insert(same, 2);
    EXPECT_EQ(byVersion.size(), 1);
}

TEST(SyncEventStore, EventIdIsTheDigestOfTheSevenJoinedTexts)
{
    // The arguments of eventIdFor are not in the order in which the texts are joined; the sample
    // command in the comment below shows the joined order.
    const SyncVersion version(1714555800250000, 0, QStringLiteral("dev-1"));
    // Digests computed with sha256sum over the joined UTF-8 text, for example
    // printf '%s' 'tessaro-sync-event-v2|tenant-a|dev-1|patient|P12|upsert|1714555800250000-0-dev-1' | sha256sum
    EXPECT_EQ(SyncEventStore::eventIdFor(SyncAction::upsert, u"dev-1", u"P12", SyncEntityType::patient, u"tenant-a",
                                         version),
              u"3c2e9a4e8d0dc9dda9c4d6d5494e7b7f7f0d10d5ba2dce43b3a719fb60e29fa0");
    // Only the tenant differs from the first call, so equal changes in two tenants get different
    // ids.
    EXPECT_EQ(SyncEventStore::eventIdFor(SyncAction::upsert, u"dev-1", u"P12", SyncEntityType::patient, u"tenant-b",
                                         version),
              u"7c5f0f9b45bc840e13ffdc153f31f1cff2158f8a0e1d0e27d5c7b18f2b6a34be");
    // The version still names dev-1, so this digest changes through the separate device argument
    // alone.
    EXPECT_EQ(SyncEventStore::eventIdFor(SyncAction::upsert, u"dev-2", u"P12", SyncEntityType::patient, u"tenant-a",
                                         version),
              u"309436b483ffc696a74d73a11a37280d5272d4c96d799f71d4ec4193081f596d");
    // The non-ASCII letter makes the digest depend on the text being encoded as UTF-8 before
    // hashing.
    EXPECT_EQ(SyncEventStore::eventIdFor(SyncAction::delete_, u"dev-1", u"ml-\u00e9", SyncEntityType::messageLog,
                                         u"tenant-a", SyncVersion(5, 1, QStringLiteral("dev-1"))),
              u"212e3ef7f346fcfdcd4b032a2f26c80d24b5aa87f15b14b51455bf35e980eb92");
}

TEST(SyncEventStore, EventIdRefusesNonCanonicalEntityIds)
{
    const SyncVersion version(1, 0, QStringLiteral("dev"));
    // The id is refused, not trimmed, when blank characters stand at either end. The no-break
    // space and the byte order mark count as blank too.
    for (const char16_t* bad : {u"", u"P12 ", u" P12", u"P12\u00a0", u"\ufeffP12"}) {
        try {
            SyncEventStore::eventIdFor(SyncAction::upsert, u"dev", bad, SyncEntityType::patient, u"t", version);
            // Reached only when the call did not throw; without it an accepted id would pass
            // unnoticed.
            ADD_FAILURE() << "accepted a non-canonical entity id";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.name(), u"entityId");
            EXPECT_EQ(e.message(), u"A nonempty, already-canonical entity ID is required.");
        }
    }
}

// Runs allocations and observations against one stored row, as the event store does.
class HybridClockTest : public ::testing::Test {
protected:
    // Stores the new version's time and counter for the next call. When allocation throws, the
    // assignment is never reached and the row keeps its old value.
    SyncVersion allocate(std::int64_t now)
    {
        const SyncVersion v = SyncHybridClock::allocate(now, row, QStringLiteral("own"));
        row = SyncHybridClock::ClockRow{v.physicalMicros(), v.logical()};
        return v;
    }
    // An empty result means the incoming version does not advance the clock, so the row is left
    // alone.
    void observe(const SyncVersion& incoming)
    {
        if (const auto next = SyncHybridClock::observe(row, incoming, u"own"))
            row = *next;
    }
    // Empty until the first allocation or observation, which stands for a device with no stored
    // clock yet.
    std::optional<SyncHybridClock::ClockRow> row;
};

TEST_F(HybridClockTest, FirstAllocationTakesNowAlsoAtZero)
{
    // With no row, time 0 is taken as it is with counter 0; zero is a valid time and not a sign of
    // a missing one.
    EXPECT_EQ(allocate(0), SyncVersion(0, 0, QStringLiteral("own")));
}

TEST_F(HybridClockTest, LogicalCountsUpWhileTheWallClockStandsOrGoesBack)
{
    const std::int64_t t = 1714555800250000;
    EXPECT_EQ(allocate(t), SyncVersion(t, 0, QStringLiteral("own")));
    EXPECT_EQ(allocate(t), SyncVersion(t, 1, QStringLiteral("own")));
    // The stored time never moves back. While now is at or below it, the version repeats t and
    // raises the counter, even when the wall clock itself moves on by 5 microseconds.
    const std::int64_t hourBack = t - 3600LL * 1000000;
    EXPECT_EQ(allocate(hourBack), SyncVersion(t, 2, QStringLiteral("own")));
    EXPECT_EQ(allocate(hourBack + 5), SyncVersion(t, 3, QStringLiteral("own")));
    // One microsecond past the stored time is enough to take the new time and restart the counter
    // at 0.
    EXPECT_EQ(allocate(t + 1), SyncVersion(t + 1, 0, QStringLiteral("own")));
}

TEST_F(HybridClockTest, ObservedVersionsPushTheClockForwardOnly)
{
    const std::int64_t t = 1000;
    // The peer's later time replaces the row together with its counter, so 7 gives way to 5. The
    // next allocation at t + 3 is still behind t + 10 and yields counter 6.
    row = SyncHybridClock::ClockRow{t, 7};
    observe(SyncVersion(t + 10, 5, QStringLiteral("peer")));
    EXPECT_EQ(allocate(t + 3), SyncVersion(t + 10, 6, QStringLiteral("own")));

    // At equal time only a higher counter advances the row: 3 and 7 change nothing against 7,
    // while 8 does.
    row = SyncHybridClock::ClockRow{t, 7};
    EXPECT_FALSE(SyncHybridClock::observe(row, SyncVersion(t, 3, QStringLiteral("peer")), u"own"));
    EXPECT_FALSE(SyncHybridClock::observe(row, SyncVersion(t, 7, QStringLiteral("peer")), u"own"));
    EXPECT_EQ(SyncHybridClock::observe(row, SyncVersion(t, 8, QStringLiteral("peer")), u"own"),
              (SyncHybridClock::ClockRow{t, 8}));
    // Without a row, the observed time and counter are taken over unchanged.
    EXPECT_EQ(SyncHybridClock::observe(std::nullopt, SyncVersion(4, 2, QStringLiteral("peer")), u"own"),
              (SyncHybridClock::ClockRow{4, 2}));
}

TEST_F(HybridClockTest, RefusesNegativeTimeBadDeviceAndExhaustedCounter)
{
    try {
        SyncHybridClock::allocate(-1, std::nullopt, QStringLiteral("own"));
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), u"The sync clock cannot allocate a negative timestamp.");
    }
    // The local device id is checked even if no row exists: a leading space and an empty id are
    // both refused.
    EXPECT_EQ(thrownMessage<FormatError>([] { SyncHybridClock::observe(std::nullopt, SyncVersion(1, 0, "p"), u" own"); }),
              u"A canonical local device ID is required.");
    EXPECT_EQ(thrownMessage<FormatError>([] { SyncHybridClock::observe(std::nullopt, SyncVersion(1, 0, "p"), u""); }),
              u"A canonical local device ID is required.");
    // A hostile peer version at the top of the counter's range stops allocation
    // instead of wrapping the logical part below versions already handed out.
    row = SyncHybridClock::ClockRow{5000, SyncHybridClock::maxLogical};
    // Time 10 is behind the stored 5000, so the counter would have to pass its maximum. The row
    // survives the throw, and the next call recovers because a later time restarts the counter at
    // 0.
    EXPECT_THROW(allocate(10), StateError);
    EXPECT_EQ(allocate(5001), SyncVersion(5001, 0, QStringLiteral("own")));
}

TEST(SyncApplyResult, CarriesACodeExactlyWhenQuarantined)
{
    const SyncApplyResult q = SyncApplyResult::quarantined(QStringLiteral("invalid_payload"));
    EXPECT_EQ(q.outcome(), SyncApplyOutcome::quarantined);
    EXPECT_EQ(q.errorCode(), QStringLiteral("invalid_payload"));
    EXPECT_FALSE(q.privacyCleanupApplied());
    EXPECT_EQ(SyncApplyOutcome(SyncApplyOutcome::stale).displayName(), u"SyncApplyOutcome.stale");
    // The ledger stores the first two names.
    EXPECT_EQ(SyncApplyOutcome(SyncApplyOutcome::applied).name(), u"applied");
    EXPECT_EQ(SyncApplyOutcome(SyncApplyOutcome::stale).name(), u"stale");
    EXPECT_EQ(SyncApplyOutcome(SyncApplyOutcome::duplicate).name(), u"duplicate");
    EXPECT_EQ(SyncApplyOutcome(SyncApplyOutcome::quarantined).name(), u"quarantined");
    // Both directions are refused at construction: a code on an applied result, and a quarantined
    // result without one.
    EXPECT_THROW(SyncApplyResult(SyncApplyOutcome::applied, QStringLiteral("x")), ArgumentError);
    EXPECT_THROW(SyncApplyResult(SyncApplyOutcome::quarantined), ArgumentError);
}
} // namespace
