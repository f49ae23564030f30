/*
 * Offers the store room to visit notes by translating standings into the note's own items and
 * batches and passing dispensings on to the store. overview also keeps the full standings by item
 * id, and batchToIssueFrom prefers those to the batches in the item it is given. Its choice
 * therefore reflects the last overview, while dispense has the store read the records again.
 */
#include "services/stock/store_room_note_stock.h"

#include "services/stock/stock.h"
#include "services/stock/stock_store.h"

namespace {

NoteStockRoom::Batch batchOf(const BatchStanding& standing)
{
    NoteStockRoom::Batch out;
    out.id = standing.batch.id;
    out.number = standing.batch.batchNo;
    out.remaining = standing.remaining;
    // The day is taken in local time: an expiry held as 18:30 UTC on 4 March is 5 March in a zone
    // at +05:30, and would show a day early without the conversion.
    if (standing.batch.expiry)
        out.expiry = standing.batch.expiry->toLocal().date();
    return out;
}

}  // namespace

StoreRoomNoteStock::StoreRoomNoteStock(std::shared_ptr<StockStore> store) : _store(std::move(store)) {}

NoteStockRoom::Item StoreRoomNoteStock::itemOf(const ItemStanding& standing)
{
    Item out;
    out.id = standing.item.id;
    out.name = standing.item.name;
    out.unit = standing.item.unit;
    out.usable = standing.usable();
    for (const BatchStanding& batch : standing.batches)
        out.batches.append(batchOf(batch));
    return out;
}

QList<NoteStockRoom::Item> StoreRoomNoteStock::overview() const
{
    const QList<ItemStanding> standings = _store->overview();
    QList<Item> out;
    QHash<QString, QList<BatchStanding>> last;
    for (const ItemStanding& standing : standings) {
        out.append(itemOf(standing));
        last.insert(standing.item.id, standing.batches);
    }
    // The lock covers only the swap, so a batch choice on another thread does not wait for the
    // database. The whole map is replaced, so items no longer listed lose their kept standings.
    std::lock_guard lock(_mutex);
    _lastStandings = std::move(last);
    return out;
}

std::optional<NoteStockRoom::Batch> StoreRoomNoteStock::batchToIssueFrom(const Item& item, const ClinicDateTime& now) const
{
    QList<BatchStanding> standings;
    {
        std::lock_guard lock(_mutex);
        // Copied out under the lock, so the choice below works on a stable list even if overview
        // replaces the map meanwhile. An unknown id gives an empty list.
        standings = _lastStandings.value(item.id);
    }
    // Also true for a listed item that had no batches.
    if (standings.isEmpty()) {
        // An item this adapter has not listed: its batches as the note holds them, each dated
        // batch expiring at the start of its day.
        for (const Batch& batch : item.batches) {
            BatchStanding standing;
            standing.batch.id = batch.id;
            standing.batch.itemId = item.id;
            standing.batch.batchNo = batch.number;
            if (batch.expiry)
                standing.batch.expiry = ClinicDateTime::localMidnight(*batch.expiry);
            standing.remaining = batch.remaining;
            standings.append(standing);
        }
    }
    if (const std::optional<BatchStanding> chosen = Stock::batchToIssueFrom(standings, now))
        return batchOf(*chosen);
    return std::nullopt;
}

std::optional<QString> StoreRoomNoteStock::dispense(const QString& batchId, const QString& encounterId,
                                                    const QString& itemId, const QString& patientId, qint64 quantity)
{
    const StockDispenseResult result =
        _store->dispense(batchId, encounterId.isEmpty() ? std::nullopt : std::optional<QString>(encounterId), itemId,
                         patientId, quantity);
    // No value means the issue was recorded; the issue itself is not passed on to the note.
    return result.refusal;
}
