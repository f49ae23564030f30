/*
 * Derives an item's stock answers from its batches, measuring expiry against the fixed asOf so
 * that they agree with each other.
 */
#include "services/stock/item_standing.h"

qint64 ItemStanding::usable() const
{
    qint64 sum = 0;
    // Over-issued batches lower the total: remainders of 10 and -3 give 7.
    for (const BatchStanding& standing : batches)
        if (!standing.batch.isExpired(asOf))
            sum += standing.remaining;
    return sum;
}

bool ItemStanding::isLow() const
{
    // A reorder level of 0 turns the warning off; with a level of 5, a usable 5 is already low.
    return item.reorderLevel >= 1 && usable() <= item.reorderLevel;
}

QList<BatchStanding> ItemStanding::expiringWithin() const
{
    QList<BatchStanding> out;
    for (const BatchStanding& standing : batches)
        if (standing.remaining >= 1 && standing.batch.expiresWithin(asOf))
            out.append(standing);
    return out;
}

QList<BatchStanding> ItemStanding::expiredWithStock() const
{
    QList<BatchStanding> out;
    for (const BatchStanding& standing : batches)
        if (standing.remaining >= 1 && standing.batch.isExpired(asOf))
            out.append(standing);
    return out;
}

bool ItemStanding::needsAttention() const
{
    return isLow() || !expiringWithin().isEmpty() || !expiredWithStock().isEmpty();
}
