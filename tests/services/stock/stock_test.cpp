// The store room's arithmetic: what is left of each batch, first expiry first out, the
// expiry and low-stock rules and the refusals of a dispensing. Tests run with
// TZ=Asia/Kolkata; days are local days.

#include "services/stock/item_standing.h"
#include "services/stock/stock.h"

#include <gtest/gtest.h>

namespace {

// Mid-morning rather than midnight, so that a batch dated today is already past its expiry
// instant.
const ClinicDateTime kNow = ClinicDateTime::local(2027, 3, 5, 10, 30);

// The receipt day matters only for batches without an expiry, which are ordered by when they came
// in; the other tests leave it at its default.
StockBatch batch(const QString& id, qint64 received, std::optional<ClinicDateTime> expiry,
                 const QString& item = QStringLiteral("i1"), int receivedDay = 1)
{
    StockBatch b;
    b.id = id;
    b.itemId = item;
    b.quantityReceived = received;
    b.expiry = expiry;
    b.receivedAt = ClinicDateTime::utcFields(2026, 1, receivedDay);
    return b;
}

// The id is joined from batch and quantity, so two equal issues of one batch would share an id;
// issue("b1", 3) becomes "b13".
StockIssue issue(const QString& batchId, qint64 quantity, const QString& item = QStringLiteral("i1"))
{
    StockIssue i;
    i.id = batchId + QString::number(quantity);
    i.itemId = item;
    i.batchId = batchId;
    i.quantity = quantity;
    return i;
}

QStringList ids(const QList<BatchStanding>& standings)
{
    QStringList out;
    for (const BatchStanding& s : standings)
        out.append(s.batch.id);
    return out;
}

ClinicDateTime inDays(int days)
{
    return ClinicDateTime::localMidnight(kNow.date().addDays(days));
}

}  // namespace

TEST(StockStandings, RemainingIsReceivedLessTheIssuesOfThatItemAndBatch)
{
    const QList<StockBatch> batches{batch("b1", 10, std::nullopt), batch("b2", 5, std::nullopt, "i2")};
    // An issue that names b1 under another item lowers no batch at all.
    const QList<StockIssue> issues{issue("b1", 3), issue("b1", 4), issue("b1", 2, "i2"), issue("b2", 1, "i2")};
    const QList<BatchStanding> standings = Stock::standings(batches, issues, "i1");
    ASSERT_EQ(standings.size(), 1);
    // Only the issues of 3 and 4 match both batch b1 and item i1, so 10 - 7 leaves 3. Batch b2
    // belongs to another item and gets no standing here.
    EXPECT_EQ(standings[0].remaining, 3);
    EXPECT_EQ(Stock::refusalFor(kNow, 4, standings[0]), QStringLiteral("Only 3 left in that batch."));
    EXPECT_EQ(Stock::refusalFor(kNow, 3, standings[0]), std::nullopt);
    // Over-issued (two devices before they synced): below zero, never clamped.
    const QList<BatchStanding> over = Stock::standings(batches, {issue("b1", 8), issue("b1", 5)}, "i1");
    // 10 - 8 - 5 gives -3. The negative figure is kept, and such a batch is not offered for issue.
    EXPECT_EQ(over[0].remaining, -3);
    EXPECT_EQ(Stock::batchToIssueFrom(over, kNow), std::nullopt);
}

TEST(StockStandings, FirstExpiryFirstOutSkipsEmptyAndExpiredBatches)
{
    // The batches are listed out of order on purpose, so the expected sequence can only come from
    // sorting: by expiry first, then undated batches by receipt day.
    const QList<StockBatch> batches{
        batch("undated-late", 4, std::nullopt, "i1", 9), batch("june", 4, ClinicDateTime::local(2027, 6, 1)),
        batch("undated-early", 4, std::nullopt, "i1", 2), batch("may", 4, ClinicDateTime::local(2027, 5, 1)),
        batch("today", 9, ClinicDateTime::local(2027, 3, 5))};
    // Standings still include the expired batch; leaving out expired and empty ones is the task of
    // batchToIssueFrom.
    EXPECT_EQ(ids(Stock::standings(batches, {}, "i1")),
              (QStringList{"today", "may", "june", "undated-early", "undated-late"}));
    // Standings are computed again for each set of issues, and an empty string stands for no batch
    // to offer.
    auto offered = [&](const QList<StockIssue>& issues) {
        const auto chosen = Stock::batchToIssueFrom(Stock::standings(batches, issues, "i1"), kNow);
        return chosen ? chosen->batch.id : QString();
    };
    EXPECT_EQ(offered({}), QStringLiteral("may")) << "a batch expiring today is already expired";
    EXPECT_EQ(offered({issue("may", 4)}), QStringLiteral("june"));
    EXPECT_EQ(offered({issue("may", 4), issue("june", 4)}), QStringLiteral("undated-early"));
    EXPECT_EQ(offered({issue("may", 4), issue("june", 4), issue("undated-early", 4), issue("undated-late", 4)}), QString());
}

TEST(StockStandings, RefusalsInOrder)
{
    // The remaining quantity is given directly, without issues, so each refusal depends only on
    // the expiry, the 5 left and the quantity asked for.
    const BatchStanding expired{batch("b", 5, ClinicDateTime::local(2027, 3, 5)), 5};
    const BatchStanding good{batch("g", 5, ClinicDateTime::local(2027, 3, 6)), 5};
    EXPECT_EQ(Stock::refusalFor(kNow, 0, expired), QStringLiteral("The quantity has to be at least one."));
    EXPECT_EQ(Stock::refusalFor(kNow, -2, good), QStringLiteral("The quantity has to be at least one."));
    // Asking for 9 of 5 would also fail on stock, but the expiry is checked first and its message
    // is the one shown.
    EXPECT_EQ(Stock::refusalFor(kNow, 9, expired),
              QStringLiteral("That batch expired 5/3/2027 and cannot be dispensed. Clear it from the shelf."));
    EXPECT_EQ(Stock::refusalFor(kNow, 6, good), QStringLiteral("Only 5 left in that batch."));
    EXPECT_EQ(Stock::refusalFor(kNow, 5, good), std::nullopt) << "a batch expiring tomorrow can still go";
    // Day and month are written without leading zeros, as in 5/3/2027 above.
    EXPECT_EQ(Stock::day(ClinicDateTime::local(2027, 11, 25)), QStringLiteral("25/11/2027"));
}

TEST(StockStandings, ExpiryWindowAndLowStock)
{
    struct Case {
        const char* name;
        std::optional<ClinicDateTime> expiry;
        qint64 issued;
        bool expiring;
        bool expiredWithStock;
    };
    // Each batch starts with 5, so an issued quantity of 5 empties it and an empty batch needs no
    // attention, whatever its date. The rows for 59 and 61 days sit on either side of the default
    // window. Today counts as expired, not as expiring, so no row sets both flags.
    const Case cases[] = {
        {"in 59 days", inDays(59), 0, true, false},
        {"in 61 days", inDays(61), 0, false, false},
        {"tomorrow", inDays(1), 0, true, false},
        {"today", inDays(0), 0, false, true},
        {"last month", inDays(-30), 0, false, true},
        {"expired and empty", inDays(-30), 5, false, false},
        {"dating out and empty", inDays(10), 5, false, false},
        {"undated", std::nullopt, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows with nothing issued still pass an issue of quantity 0, which lowers nothing.
        ItemStanding standing{StockItem{}, Stock::standings({batch("b", 5, c.expiry)}, {issue("b", c.issued)}, "i1"), kNow};
        standing.item.id = QStringLiteral("i1");
        EXPECT_EQ(standing.expiringWithin().size(), c.expiring ? 1 : 0);
        EXPECT_EQ(standing.expiredWithStock().size(), c.expiredWithStock ? 1 : 0);
        EXPECT_EQ(standing.needsAttention(), c.expiring || c.expiredWithStock);
    }

    // 5 in an expired batch and 2 in a good one: 2 usable.
    ItemStanding mixed{StockItem{}, Stock::standings({batch("old", 5, inDays(-1)), batch("new", 2, inDays(200))}, {}, "i1"), kNow};
    EXPECT_EQ(mixed.usable(), 2);
    struct Low {
        qint64 reorder;
        qint64 usable;
        bool low;
    };
    // Stock at or below the level is low, so 10 against 10 counts and 11 does not. A level of 0 or
    // less switches the rule off, even when the stock is lower still, as with -5 against -3.
    for (const Low& c : {Low{10, 10, true}, Low{10, 11, false}, Low{0, 0, false}, Low{-3, -5, false}, Low{1, -2, true}}) {
        // The trace number packs both values: level 10 with 11 usable shows as 1011.
        SCOPED_TRACE(c.reorder * 100 + c.usable);
        ItemStanding s{StockItem{}, {BatchStanding{batch("b", c.usable, std::nullopt), c.usable}}, kNow};
        s.item.reorderLevel = c.reorder;
        EXPECT_EQ(s.isLow(), c.low);
    }
}
