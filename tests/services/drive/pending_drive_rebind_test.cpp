// The pending account move as the setting "drive_rebind_pending" stores it.

#include "services/drive/pending_drive_rebind.h"
#include "utils/clinic_date_time.h"

#include <gtest/gtest.h>

namespace {

// A lower-case, hyphenated UUID of version 4 (third group starts with 4) and the standard variant
// (fourth group starts with 9). The refused ids below are this one with a single property changed.
const QString kId = QStringLiteral("3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c");

TEST(PendingDriveRebind, StoredTextIsExactAndReadsBack)
{
    const PendingDriveRebind move{kId, QStringLiteral("new.clinic@example.com"),
                                  Instant::fromUtc(2026, 12, 16, 17, 5, 9, 250000)};
    // Compared as text, so member order, the absence of spaces and the three-digit fraction are
    // all fixed: 250000 microseconds become .250.
    EXPECT_EQ(move.encode(), QStringLiteral("{\"pending_id\":\"3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c\",\"expected_email\":"
                                            "\"new.clinic@example.com\",\"expires_at\":\"2026-12-16T17:05:09.250Z\"}"));
    // decode() returns an optional; an empty one compares unequal to the move, so a refusal would
    // fail here too.
    EXPECT_EQ(PendingDriveRebind::decode(move.encode()), move);
    // Microseconds appear only when they are not zero, and survive.
    const PendingDriveRebind fine{kId, QStringLiteral("a@b"), Instant::fromUtc(2026, 1, 2, 3, 4, 5, 123456)};
    EXPECT_TRUE(fine.encode().contains(QStringLiteral("\"2026-01-02T03:04:05.123456Z\"")));
    EXPECT_EQ(PendingDriveRebind::decode(fine.encode())->expiresAt, fine.expiresAt);
}

TEST(PendingDriveRebind, RefusesEveryMalformedValue)
{
    const QString good = QStringLiteral("\"pending_id\":\"%1\",\"expected_email\":\"%2\",\"expires_at\":\"%3\"");
    // The three-argument arg() replaces all markers in one pass, so a percent sign inside a value
    // would not be expanded again.
    const auto object = [&](const QString& id, const QString& email, const QString& at) {
        return u'{' + good.arg(id, email, at) + u'}';
    };
    // Rows differ from an acceptable value in one respect where they can. In "variant c" the
    // fourth group starts with c, outside the 8, 9, a, b of the standard variant. The blank e-mail
    // holds a JSON tab escape, so it is blank only after JSON decoding. "number id" has a time
    // without a fraction, a form accepted further down, so the number alone causes the refusal.
    const struct {
        const char* name;
        std::optional<QString> text;
    } refused[] = {
        {"missing setting", std::nullopt},
        {"empty", QString()},
        {"blank", QStringLiteral("   ")},
        {"not JSON", QStringLiteral("{pending")},
        {"an array", QStringLiteral("[]")},
        {"upper-case id", object(kId.toUpper(), QStringLiteral("a@b.c"), QStringLiteral("2026-12-16T17:05:09.000Z"))},
        {"variant c", object(QStringLiteral("3f2b8c1e-7a4d-4e2f-cb1c-5d6e7f8a9b0c"), QStringLiteral("a@b.c"),
                             QStringLiteral("2026-12-16T17:05:09.000Z"))},
        {"no hyphens", object(QStringLiteral("3f2b8c1e7a4d4e2f9b1c5d6e7f8a9b0c"), QStringLiteral("a@b.c"),
                              QStringLiteral("2026-12-16T17:05:09.000Z"))},
        {"blank e-mail", object(kId, QStringLiteral(" \\t "), QStringLiteral("2026-12-16T17:05:09.000Z"))},
        {"bad time", object(kId, QStringLiteral("a@b.c"), QStringLiteral("tomorrow"))},
        {"month 13", object(kId, QStringLiteral("a@b.c"), QStringLiteral("2026-13-16T17:05:09.000Z"))},
        {"missing member", QStringLiteral("{\"pending_id\":\"%1\",\"expected_email\":\"a@b.c\"}").arg(kId)},
        {"number id", QStringLiteral("{\"pending_id\":7,\"expected_email\":\"a@b.c\",\"expires_at\":\"2026-12-16T17:05:09Z\"}")},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(PendingDriveRebind::decode(c.text).has_value()) << c.name;

    // Other members are ignored and the e-mail is taken as stored.
    const auto kept = PendingDriveRebind::decode(
        QStringLiteral("{\"extra\":1,\"expires_at\":\"2026-12-16T22:35:09+05:30\",\"expected_email\":\" Mixed@Case \","
                       "\"pending_id\":\"%1\"}")
            .arg(kId));
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->expectedEmail, QStringLiteral(" Mixed@Case "));
    // 22:35:09 at +05:30 is 17:05:09 UTC; the offset is applied, not dropped.
    EXPECT_EQ(kept->expiresAt, Instant::fromUtc(2026, 12, 16, 17, 5, 9));
    // A time without a zone is local time (the tests run in Asia/Kolkata).
    const auto local = PendingDriveRebind::decode(object(kId, QStringLiteral("a@b.c"), QStringLiteral("2026-12-16T22:35:09")));
    ASSERT_TRUE(local);
    // The same wall-clock time without an offset must give the same instant, which holds only
    // where the local zone is five and a half hours ahead of UTC.
    EXPECT_EQ(local->expiresAt, Instant::fromUtc(2026, 12, 16, 17, 5, 9));
}

TEST(PendingDriveRebind, ExpiredFromTheInstantOfExpiry)
{
    const PendingDriveRebind move{kId, QStringLiteral("a@b.c"), Instant::fromUtc(2026, 12, 16, 17, 5, 9)};
    // The boundary belongs to the expired side: one microsecond earlier the move still stands, at
    // the stored instant it does not.
    EXPECT_FALSE(move.hasExpired(move.expiresAt.plusMicros(-1)));
    EXPECT_TRUE(move.hasExpired(move.expiresAt));
    EXPECT_TRUE(move.hasExpired(move.expiresAt.plusMicros(1)));
}

}  // namespace
