/*
 * Checks the access log through the static calls of AccessLog on the fixture's database: what
 * pruning removes, how recent entries are ordered and read back, and how an append fails. The
 * tests write rows both through append, stamped by the test clock, and by direct SQL where a
 * chosen stamp is needed. Each test builds on the rows left by its own earlier steps, so the order
 * of the statements matters.
 */
#include "outreach_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/outreach/access_log.h"

using namespace outreachtest;

namespace {

// Goes round AccessLog::append, which stamps rows from the clock, so a test can store an old time
// or text that is no time.
void insertAt(Database& db, const QString& action, const QString& at)
{
    db.execute(QStringLiteral("INSERT INTO access_log (action, at) VALUES (?, ?)"), {action, at});
}

QStringList actions(const QList<AccessLogEntry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.action;
    return out;
}

}  // namespace

TEST_F(OutreachTest, AccessLogKeepsAYearAndListsNewestFirst)
{
    Database& d = db();
    AccessLog::install(d);  // installed again: nothing changes
    const Instant now = clock->now();
    insertAt(d, QStringLiteral("kept"), now.plusSeconds(-364 * 86400).toIsoString());
    insertAt(d, QStringLiteral("dropped"), now.plusSeconds(-366 * 86400).toIsoString());
    EXPECT_EQ(AccessLog::prune(d, *clock), 1);
    EXPECT_EQ(actions(AccessLog::recent(&d)), (QStringList{QStringLiteral("kept")}));

    // Both appends share one clock instant, so only the id can put "second" ahead of "first".
    AccessLog::append(&d, QStringLiteral("first"), QStringLiteral("P1"), QStringLiteral("patient"), QString(), QString(), *clock);
    AccessLog::append(&d, QStringLiteral("second"), QStringLiteral("P1"), QStringLiteral("patient"), QStringLiteral("u1"),
                      QStringLiteral("Asha"), *clock);
    insertAt(d, QStringLiteral("garbled"), QStringLiteral("soon"));
    const auto entries = AccessLog::recent(&d);
    // A word sorts before every stamp beginning with a digit; equal times: higher id first.
    EXPECT_EQ(actions(entries), (QStringList{QStringLiteral("garbled"), QStringLiteral("second"), QStringLiteral("first"),
                                             QStringLiteral("kept")}));
    // A stamp that cannot be parsed reads as the epoch; the entry is still listed.
    EXPECT_EQ(entries.at(0).at, Instant::fromMicros(0));
    EXPECT_EQ(entries.at(1).userName, QStringLiteral("Asha"));
    EXPECT_EQ(entries.at(1).entityType, QStringLiteral("patient"));
    EXPECT_EQ(entries.at(1).at, now);
    EXPECT_EQ(entries.at(2).userName, QString());
    EXPECT_TRUE(AccessLog::recent(nullptr).isEmpty());

    // With the four earlier rows this makes 254, more than recent may return.
    for (int i = 0; i < 250; ++i)
        insertAt(d, QStringLiteral("bulk"), now.plusSeconds(-i).toIsoString());
    EXPECT_EQ(AccessLog::recent(&d).size(), AccessLog::kRecentLimit);
}

TEST_F(OutreachTest, AccessLogAppendThatCannotBeWrittenIsAnError)
{
    Database& d = db();
    EXPECT_THROW(AccessLog::append(&d, QStringLiteral("  "), QString(), QString(), QString(), QString(), *clock),
                 ArgumentError);
    // Writing without a database throws, while reading without one gives an empty list.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  AccessLog::append(nullptr, QStringLiteral("export_patient_record"), QStringLiteral("P1"),
                                    QStringLiteral("patient"), QString(), QString(), *clock);
              }),
              QStringLiteral("access_log_database_unavailable"));
    d.execute(QStringLiteral("DROP TABLE access_log"));
    EXPECT_ANY_THROW(AccessLog::append(&d, QStringLiteral("sign_in"), QString(), QString(), QString(), QString(), *clock));
    AccessLog::install(d);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM access_log")), 0);
}
