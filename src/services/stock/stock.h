#pragma once

#include "services/stock/batch_standing.h"
#include "services/stock/stock_issue.h"

#include <QList>
#include <QString>
#include <optional>

// The store room's arithmetic: what is left in each batch, which batch goes first (the one
// closest to its expiry), and whether a dispensing can go ahead. No storage, no state.
class Stock {
public:
    Stock() = delete;

    // The item's batches in issue order: dated batches by expiry, earliest first, then the
    // undated ones by the time they were received.
    static QList<BatchStanding> standings(const QList<StockBatch>& batches, const QList<StockIssue>& issues,
                                          const QString& itemId);
    // The first standing with stock left that has not expired as of now, or none.
    static std::optional<BatchStanding> batchToIssueFrom(const QList<BatchStanding>& standings, const ClinicDateTime& now);
    // The sentence that refuses dispensing `quantity` from the standing, or none.
    static std::optional<QString> refusalFor(const ClinicDateTime& now, qint64 quantity, const BatchStanding& standing);
    // "5/3/2027": day, month and year without leading zeros, in the clinic's local calendar.
    static QString day(const ClinicDateTime& date);
};
