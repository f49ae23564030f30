/*
 * Checks how a day's appointment rows become a queue of numbered patients. The tests build rows
 * with tokenRow and pass them to OpdQueue, which works out the order, the patient being served,
 * the next to call and the next free token from the rows it is given. The standing of a patient is
 * not stored: it follows from the status and from comparing the call and skip times.
 */
#include "services/appointments/opd_queue.h"

#include <gtest/gtest.h>

namespace {

// A null time leaves its key out of the row altogether. The token is a JsonValue so that tests can
// pass text, fractions or null as well as numbers.
JsonObject tokenRow(const char* id, JsonValue token, const char* called = nullptr, const char* skipped = nullptr,
                    const char* status = "arrived")
{
    JsonObject row{{"id", id}, {"patient_name", QStringLiteral("Patient %1").arg(QString::fromUtf8(id))},
                   {"token_number", token}, {"status", status}};
    if (called)
        row.insert(QStringLiteral("called_at"), called);
    if (skipped)
        row.insert(QStringLiteral("skipped_at"), skipped);
    return row;
}

QStringList idsOf(const QList<QueueEntry>& entries)
{
    QStringList ids;
    for (const QueueEntry& e : entries)
        ids << e.id;
    return ids;
}

TEST(OpdQueue, EmptyDay)
{
    // Zero and null both mean that no token was given, so these rows are not in the queue and
    // numbering starts at 1.
    const QList<JsonObject> rows{tokenRow("a", 0), tokenRow("b", nullptr)};
    EXPECT_TRUE(OpdQueue::order(rows).isEmpty());
    EXPECT_TRUE(OpdQueue::upNext(rows).isEmpty());
    EXPECT_EQ(OpdQueue::nowServing(rows), std::nullopt);
    EXPECT_EQ(OpdQueue::nextToCall(rows), std::nullopt);
    EXPECT_EQ(OpdQueue::nextToken(rows), 1);
    EXPECT_EQ(OpdQueue::nextToken({}), 1);
}

TEST(OpdQueue, ReadsTokensLeniently)
{
    struct Case {
        JsonValue value;
        std::int64_t token;
    };
    // Text is trimmed and must be a whole number: "7a" gives 0 rather than 7, and 7.5 is not
    // rounded. A negative number is passed through as read.
    const Case cases[] = {{7, 7}, {"7", 7}, {" 7 ", 7}, {"7a", 0}, {"", 0}, {nullptr, 0}, {7.5, 0}, {-3, -3}};
    for (const Case& c : cases)
        EXPECT_EQ(OpdQueue::tokenOf(JsonObject{{"token_number", c.value}}), c.token);
    EXPECT_EQ(OpdQueue::order({tokenRow("a", "7a"), tokenRow("b", "7")}).size(), 1);
}

TEST(OpdQueue, LatestCallServesAndEarlierCallsWaitAgain)
{
    const QList<JsonObject> rows{tokenRow("t1", 1, "2025-03-05T03:30:00.000Z"),
                                 tokenRow("t2", 2, "2025-03-05T03:40:00.000Z"), tokenRow("t3", 3)};
    // Two patients have been called, and the later call, at 03:40, decides who is served. The
    // first goes back to waiting and, with the lowest token, is next.
    EXPECT_EQ(OpdQueue::nowServing(rows)->id, u"t2");
    EXPECT_EQ(OpdQueue::nextToCall(rows)->id, u"t1");
    EXPECT_EQ(idsOf(OpdQueue::order(rows)), (QStringList{"t2", "t1", "t3"}));
}

// Marking the patient in consult not here leaves nobody in consult: the patient
// who was called before them (and has most likely been seen) is not brought back.
TEST(OpdQueue, SkippingTheServingPatientRevivesNobody)
{
    QList<JsonObject> rows{tokenRow("t1", 1, "2025-03-05T03:30:00.000Z"),
                           tokenRow("t2", 2, "2025-03-05T03:40:00.000Z", "2025-03-05T03:45:00.000Z"),
                           tokenRow("t3", 3)};
    // The latest call decides first, and then that patient's state is looked at. t2 was skipped at
    // 03:45, after the 03:40 call, so the answer is nobody; dropping skipped rows before looking
    // for the latest call would bring t1 back.
    EXPECT_EQ(OpdQueue::nowServing(rows), std::nullopt);
    const auto order = OpdQueue::order(rows);
    EXPECT_EQ(idsOf(order), (QStringList{"t1", "t3", "t2"}));
    EXPECT_EQ(order[2].standing, QueueStanding::skipped);
    // Finishing the latest consult does not bring back an earlier one either.
    rows[1] = tokenRow("t2", 2, "2025-03-05T03:40:00.000Z", nullptr, "done");
    EXPECT_EQ(OpdQueue::nowServing(rows), std::nullopt);
    // Calling the skipped patient again puts them in consult.
    rows[1] = tokenRow("t2", 2, "2025-03-05T03:50:00.000Z", "2025-03-05T03:45:00.000Z");
    // The call at 03:50 is later than the skip at 03:45, so the old skip no longer counts and need
    // not be cleared from the row.
    EXPECT_EQ(OpdQueue::nowServing(rows)->id, u"t2");
    // A skip at the very instant of the call counts as skipped.
    rows[1] = tokenRow("t2", 2, "2025-03-05T03:50:00.000Z", "2025-03-05T09:20:00.000+05:30");
    // 09:20 at +05:30 is 03:50Z, the same instant as the call although the texts differ.
    EXPECT_EQ(OpdQueue::nowServing(rows), std::nullopt);
    EXPECT_EQ(OpdQueue::order(rows).last().standing, QueueStanding::skipped);
}

TEST(OpdQueue, OrdersSkippedByTheirSkipAndFinishedLast)
{
    const QList<JsonObject> rows{
        tokenRow("t9", 9, nullptr, nullptr, "cancelled"),
        tokenRow("t3", 3, nullptr, "2025-03-05T04:10:00.000Z"),
        tokenRow("t5", 5, nullptr, "2025-03-05T04:00:00.000Z"),
        tokenRow("t4", 4),
        tokenRow("t8", 8, nullptr, nullptr, " done "),
        tokenRow("t6", 6, nullptr, nullptr, "Done"),  // not a finished status
        tokenRow("t7", 7),
    };
    const auto order = OpdQueue::order(rows);
    // Waiting patients come first by token (4, 6, 7), then skipped ones by skip time (t5 at 04:00
    // before t3 at 04:10, whatever their tokens), then finished ones.
    EXPECT_EQ(idsOf(order), (QStringList{"t4", "t6", "t7", "t5", "t3", "t8", "t9"}));
    EXPECT_EQ(order.last().standing, QueueStanding::finished);
    // The highest token is 9, on a cancelled row. It still counts, so that a number already given
    // out is not used again.
    EXPECT_EQ(OpdQueue::nextToken(rows), 10);
    EXPECT_EQ(idsOf(OpdQueue::upNext(rows)), (QStringList{"t4", "t6", "t7", "t5"}));
    // With nobody waiting, the patient skipped earliest is called, even though t3 has the lower
    // token and comes first in the list.
    EXPECT_EQ(OpdQueue::nextToCall({rows[1], rows[2]})->id, u"t5");
}

TEST(OpdQueue, ReportsDuplicateTokens)
{
    const QList<JsonObject> rows{tokenRow("a", 3), tokenRow("b", 5), tokenRow("c", 3, nullptr, nullptr, "done"),
                                 tokenRow("d", 5), tokenRow("e", 5), tokenRow("f", 7), tokenRow("g", 0), tokenRow("h", 0)};
    // A token shared with a finished row counts as a duplicate, and 5, held by three rows, is
    // reported once. The two zeros are not tokens and so do not clash.
    EXPECT_EQ(OpdQueue::duplicateTokens(rows), (QList<std::int64_t>{3, 5}));
}

}  // namespace
