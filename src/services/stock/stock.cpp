/*
 * Computes what is left of each batch and chooses the one to dispense from. batchToIssueFrom takes
 * the first usable entry, so it depends on the order that standings produces; refusalFor then
 * judges a batch and quantity, giving a message or nullopt.
 */
#include "services/stock/stock.h"

#include <QHash>
#include <algorithm>

QList<BatchStanding> Stock::standings(const QList<StockBatch>& batches, const QList<StockIssue>& issues,
                                      const QString& itemId)
{
    QHash<QString, qint64> issued;
    for (const StockIssue& issue : issues)
        if (issue.itemId == itemId)
            issued[issue.batchId] += issue.quantity;
    QList<BatchStanding> out;
    // A batch received with 20 and issued 5 and 8 has 7 left; one without issues subtracts the
    // default 0.
    for (const StockBatch& batch : batches)
        if (batch.itemId == itemId)
            out.append(BatchStanding{batch, batch.quantityReceived - issued.value(batch.id, 0)});
    // Earliest expiry comes first and undated batches come last, ordered by receipt. The sort is
    // stable, so batches with equal expiry keep their input order.
    std::stable_sort(out.begin(), out.end(), [](const BatchStanding& a, const BatchStanding& b) {
        const auto& x = a.batch.expiry;
        const auto& y = b.batch.expiry;
        if (!x && !y)
            return a.batch.receivedAt.isBefore(b.batch.receivedAt);
        if (!x || !y)
            return bool(x);  // a dated batch goes before an undated one
        return x->isBefore(*y);
    });
    return out;
}

std::optional<BatchStanding> Stock::batchToIssueFrom(const QList<BatchStanding>& standings, const ClinicDateTime& now)
{
    for (const BatchStanding& standing : standings)
        if (standing.remaining >= 1 && !standing.batch.isExpired(now))
            return standing;
    return std::nullopt;
}

std::optional<QString> Stock::refusalFor(const ClinicDateTime& now, qint64 quantity, const BatchStanding& standing)
{
    if (quantity < 1)
        return QStringLiteral("The quantity has to be at least one.");
    // Expiry is tested before quantity, so an expired, empty batch is reported as expired. The
    // message dereferences expiry, so isExpired may hold only for dated batches.
    if (standing.batch.isExpired(now))
        return QStringLiteral("That batch expired ") + day(*standing.batch.expiry)
               + QStringLiteral(" and cannot be dispensed. Clear it from the shelf.");
    if (standing.remaining < quantity)
        return QStringLiteral("Only ") + QString::number(standing.remaining) + QStringLiteral(" left in that batch.");
    return std::nullopt;
}

QString Stock::day(const ClinicDateTime& date)
{
    const QDate d = date.toLocal().date();
    // Day and month carry no leading zeros: 5 March 2024 reads 5/3/2024.
    return QString::number(d.day()) + u'/' + QString::number(d.month()) + u'/' + QString::number(d.year());
}
