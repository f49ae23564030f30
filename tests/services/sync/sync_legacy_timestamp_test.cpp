/*
 * Pins how SyncLegacyTimestamp turns JSON values into UTC microseconds and renders them back as
 * text. Text and integers go in through parseUtc, where the epoch unit passed alongside decides
 * whether a number is accepted; refusals are told apart by their exact message. The rendering
 * tests start from fixed instants, then one value is read and rendered again to join both
 * directions. The last test covers splitting a stored version text into time, counter and device.
 */
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
// Expected instants are written as epoch microseconds, worked out with
// `date -u -d <time> +%s%N`, so that no rendering of ours checks itself.
constexpr std::int64_t k20240501T0930 = 1714555800000000;

// Only a FormatError counts as a refusal here. The default unit turns numbers away, so a test that
// wants a number judged on its range or type must pass milliseconds.
QString refusal(const JsonValue& value, SyncEpochUnit unit = SyncEpochUnit::rejectNumeric)
{
    return thrownMessage<FormatError>([&] { SyncLegacyTimestamp::parseUtc(value, unit); });
}

// Text carries its own scale, so the unit that rejects numbers has no effect on these reads.
std::int64_t micros(const char* text)
{
    return SyncLegacyTimestamp::parseUtc(JsonValue(text), SyncEpochUnit::rejectNumeric).micros();
}

TEST(SyncLegacyTimestamp, ReadsEveryAcceptedIsoForm)
{
    // A date alone means midnight, and a time without a zone is UTC. An offset is subtracted to
    // reach UTC: 09:30:00.5+05:30 becomes 04:00:00.5, while 09:30-02:00 becomes 11:30, hence the
    // 7200 seconds added. A fraction is scaled by its place, so .5 is 500000 microseconds. The LL
    // suffixes matter, since 34200 * 1000000 does not fit a 32-bit int.
    const struct {
        const char* text;
        std::int64_t micros;
    } cases[] = {
        {"2024-05-01", k20240501T0930 - 34200LL * 1000000},
        {"2024-05-01 09:30", k20240501T0930},
        {"2024-05-01T09:30", k20240501T0930},
        {"2024-05-01T09:30:00", k20240501T0930},
        {"2024-05-01T09:30:00Z", k20240501T0930},
        {"2024-05-01T09:30Z", k20240501T0930},
        {"  2024-05-01T09:30:00Z\n", k20240501T0930},
        {"\ufeff2024-05-01T09:30:00Z\u3000", k20240501T0930},
        {"2024-05-01T09:30:00.250Z", k20240501T0930 + 250000},
        {"2024-05-01T09:30:00.250125Z", k20240501T0930 + 250125},
        {"2024-05-01T09:30:00.000001Z", k20240501T0930 + 1},
        {"2024-05-01T09:30:00.5+05:30", 1714536000500000},
        {"2024-05-01T09:30-02:00", k20240501T0930 + 7200LL * 1000000},
        {"2024-05-01T09:30+23:59", k20240501T0930 - (23 * 3600 + 59 * 60) * 1000000LL},
        {"2024-02-29T12:00:00Z", 1709208000000000},
        {"0000-01-01T00:00:00Z", -62167219200000000},
        {"9999-12-31T23:59:59.999999Z", 253402300799999999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(micros(c.text), c.micros) << c.text;
}

TEST(SyncLegacyTimestamp, RefusesEverythingElseWithItsOwnMessage)
{
    // The messages separate three kinds of failure: text of the wrong shape, a well-formed date or
    // time that does not exist, and an offset beyond 23:59. A seventh fraction digit is refused
    // rather than rounded, a fraction needs seconds before it, and a zone needs a time. 2100 is
    // divisible by 100 but not by 400, so it has no 29 February. Hour 24 and second 60 are refused
    // too.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"2024-05-01T09:30:00.1234567Z", "Timestamp is not supported ISO text."},
        {"2024-05-01T09:30:00+0530", "Timestamp is not supported ISO text."},
        {"2024-5-01", "Timestamp is not supported ISO text."},
        {"2024-05-01Z", "Timestamp is not supported ISO text."},
        {"2024-05-01T09", "Timestamp is not supported ISO text."},
        {"2024-05-01T09:30.5", "Timestamp is not supported ISO text."},
        {"2024-05-01T09:30:00.", "Timestamp is not supported ISO text."},
        {"2024-05-01t09:30:00z", "Timestamp is not supported ISO text."},
        {"2024-05-01T09:30:00Zx", "Timestamp is not supported ISO text."},
        {"x2024-05-01", "Timestamp is not supported ISO text."},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01", "Timestamp is not supported ISO text."},
        {"", "Timestamp is not supported ISO text."},
        {"2023-02-29", "Timestamp components are out of range."},
        {"2100-02-29", "Timestamp components are out of range."},
        {"2024-05-01T24:00", "Timestamp components are out of range."},
        {"2024-05-01T09:60", "Timestamp components are out of range."},
        {"2024-05-01T09:30:60", "Timestamp components are out of range."},
        {"2024-00-10", "Timestamp components are out of range."},
        {"2024-04-31", "Timestamp components are out of range."},
        {"2024-05-01T09:30+24:00", "Timestamp offset is out of range."},
        {"2024-05-01T09:30-05:60", "Timestamp offset is out of range."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(JsonValue(c.text)), QLatin1String(c.message)) << c.text;
}

TEST(SyncLegacyTimestamp, NumbersNeedAnIntegerMillisecondUnit)
{
    const std::int64_t millis = k20240501T0930 / 1000;
    EXPECT_EQ(SyncLegacyTimestamp::parseUtc(JsonValue(qint64(millis)), SyncEpochUnit::milliseconds).micros(),
              k20240501T0930);
    // Times before 1970 are valid: one millisecond before the epoch is -1000 microseconds.
    EXPECT_EQ(SyncLegacyTimestamp::parseUtc(JsonValue(-1), SyncEpochUnit::milliseconds).micros(), -1000);
    EXPECT_EQ(refusal(JsonValue(qint64(millis))), u"Numeric timestamps require an explicit integer epoch unit.");
    // The stored type decides, not the value: a double is refused even when it holds a whole
    // number and the unit is given.
    EXPECT_EQ(refusal(JsonValue(double(millis)), SyncEpochUnit::milliseconds),
              u"Numeric timestamps require an explicit integer epoch unit.");
    EXPECT_EQ(refusal(JsonValue(double(millis))), u"Numeric timestamps require an explicit integer epoch unit.");

    // The bound is inclusive on both sides. At the limit the product with 1000 is 8.64e18, which
    // still fits a signed 64-bit integer.
    const qint64 limit = 8'640'000'000'000'000LL;
    EXPECT_EQ(SyncLegacyTimestamp::parseUtc(JsonValue(limit), SyncEpochUnit::milliseconds).micros(), limit * 1000);
    EXPECT_EQ(SyncLegacyTimestamp::parseUtc(JsonValue(-limit), SyncEpochUnit::milliseconds).micros(), -limit * 1000);
    EXPECT_EQ(refusal(JsonValue(limit + 1), SyncEpochUnit::milliseconds), u"Numeric timestamp is out of range.");
    EXPECT_EQ(refusal(JsonValue(-limit - 1), SyncEpochUnit::milliseconds), u"Numeric timestamp is out of range.");

    // Null, booleans, arrays and objects get a message of their own, even though a usable unit is
    // passed.
    for (const JsonValue& v : {JsonValue(), JsonValue(true), JsonValue(JsonArray{}), JsonValue(JsonObject{})})
        EXPECT_EQ(refusal(v, SyncEpochUnit::milliseconds), u"Timestamp must be ISO text or an epoch.");
}

TEST(SyncLegacyTimestamp, CanonicalRenderingKeepsMicroseconds)
{
    // The first instant is a whole number of milliseconds and renders with three fraction digits;
    // the second has 125 microseconds left over and needs all six.
    const Instant ms = Instant::fromMicros(k20240501T0930 + 250000);
    const Instant us = Instant::fromMicros(k20240501T0930 + 250125);
    EXPECT_EQ(SyncLegacyTimestamp::canonicalUtcRendering(ms), u"2024-05-01T09:30:00.250Z");
    EXPECT_EQ(SyncLegacyTimestamp::canonicalUtcRendering(us), u"2024-05-01T09:30:00.250125Z");
    // A negative instant must borrow from the second before it: -1 becomes .999999 of the last
    // second of 1969, not a negative fraction.
    EXPECT_EQ(SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(-1)), u"1969-12-31T23:59:59.999999Z");
    // Years above 9999 are written with a sign and six digits.
    EXPECT_EQ(SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(SyncLegacyTimestamp::maxRenderableMicros)),
              u"+275760-09-13T00:00:00.000Z");

    // Canonical text has three or six fraction digits, ends in Z and names exactly the given
    // instant. Padding .250 to .250000 is therefore accepted, while .25, a missing fraction and
    // +00:00 are not, although they denote the same time.
    EXPECT_TRUE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.250Z", ms));
    EXPECT_TRUE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.250000Z", ms));
    EXPECT_FALSE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.25Z", ms));
    EXPECT_FALSE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.250+00:00", ms));
    EXPECT_FALSE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00Z", ms));
    EXPECT_FALSE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.251Z", ms));
    EXPECT_TRUE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.250125Z", us));
    // Three digits would drop the last 125 microseconds, so the text no longer equals the instant.
    EXPECT_FALSE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.250Z", us));
    EXPECT_FALSE(SyncLegacyTimestamp::isCanonicalUtcRendering(u"2024-05-01T09:30:00.250125000Z", us));

    // Microseconds survive a read and a rendering end to end.
    const char* exact = "2024-05-01T09:30:00.000001Z";
    EXPECT_EQ(SyncLegacyTimestamp::canonicalUtcRendering(
                  SyncLegacyTimestamp::parseUtc(JsonValue(exact), SyncEpochUnit::rejectNumeric)),
              QLatin1String(exact));
}

TEST(SyncLegacyTimestamp, VersionPartsForMigrations)
{
    // The device part keeps its own hyphen, because only the first two hyphens separate fields.
    const auto parts = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(u"1714555800250000-7-dev-a");
    EXPECT_EQ(parts.physicalMicros, 1714555800250000);
    EXPECT_EQ(parts.logical, 7);
    EXPECT_EQ(parts.sourceDeviceId, u"dev-a");
    // With a single hyphen there is no device part, and the text is refused.
    EXPECT_THROW(SyncLegacyTimestamp::parseVersionForReadOnlyMigration(u"12-3"), FormatError);
}
} // namespace
