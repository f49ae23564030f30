#pragma once

#include "services/stock/item_standing.h"
#include "services/visits/note_stock_room.h"

#include <QHash>
#include <memory>
#include <mutex>

class StockStore;

// The visit note's way into the store room: the items and batches of `StockStore::overview`,
// the first-expiring batch of `Stock::batchToIssueFrom`, and `StockStore::dispense` tied to
// the visit and the patient.
class StoreRoomNoteStock final : public NoteStockRoom {
public:
    explicit StoreRoomNoteStock(std::shared_ptr<StockStore> store);

    bool isSetUp() const override { return true; }
    QList<Item> overview() const override;
    std::optional<Batch> batchToIssueFrom(const Item& item, const ClinicDateTime& now) const override;
    std::optional<QString> dispense(const QString& batchId, const QString& encounterId, const QString& itemId,
                                    const QString& patientId, qint64 quantity) override;

    static Item itemOf(const ItemStanding& standing);

private:
    std::shared_ptr<StockStore> _store;
    // The batches of the last overview, by item id: the choice of a batch reads their exact
    // expiry instants, which the note's items carry only as days.
    mutable std::mutex _mutex;
    mutable QHash<QString, QList<BatchStanding>> _lastStandings;
};
