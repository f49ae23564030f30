#pragma once

#include "services/stock/item_standing.h"
#include "services/stock/stock_alerts.h"
#include "services/stock/stock_batch.h"
#include "services/stock/stock_dispense_result.h"
#include "services/stock/stock_issue.h"
#include "services/stock/stock_item.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

class Clock;
class Database;
class LocalDbService;

// The clinic's store room: items and deliveries are the shared settings "template_stock_items"
// and "template_stock_batches" (JSON arrays, synced like any shared setting), and each
// dispensing is a local document of type "stock_issue" (synced like any document), so every
// device computes the same stock. Nothing is cached: every read decodes the stored text again.
//
// Once the clinic has cut its stock over to the inventory records (the device setting
// "dental_inventory_migration_v1" exists), every write is refused and the store room is
// read-only; the marker is tested before the records are read, again just before the write,
// and inside the write's transaction before and after the row is written. A refusal raises the
// process-wide read-only flag and sets the migration diagnostic, which the screen shows until
// the dental runtime is composed again at the next start.
//
// Calls block on the database: run them off the UI thread.
class StockStore {
public:
    static const QString kItemsKey;    // "template_stock_items"
    static const QString kBatchesKey;  // "template_stock_batches"
    static const QString kIssueDocType;  // "stock_issue"
    static const QString kReadOnlyRefusal;  // the sentence of a dispensing refused after the cut-over

    explicit StockStore(LocalDbService& db, std::shared_ptr<const Clock> clock = {});
    // Over the program's database service.

    // --- reads: unreadable stored text is never an error (broken elements are left out)
    QList<StockItem> items() const;
    QList<StockBatch> batches() const;
    // The live stock_issue documents, in the order the database returns them.
    QList<StockIssue> issues() const;
    // One standing per active item, by name (UTF-16 code units, no locale rules).
    QList<ItemStanding> overview() const;
    StockAlerts alerts() const;

    // --- writes
    // The new item, or none when writes are blocked (no open database, or the cut-over) or the
    // name is blank. A refusal inside the
    // write's transaction ("shared_setting_write_authorization_revoked",
    // "inventory_legacy_write_after_cutover") and the setting write's own failures are thrown.
    std::optional<StockItem> saveItem(const QString& name, qint64 reorderLevel, const QString& unit) const;
    // The new batch, or none when writes are blocked, the item id is blank or the quantity is
    // below 1. Failures as for saveItem.
    std::optional<StockBatch> receive(const QString& batchNo, const std::optional<ClinicDateTime>& expiry,
                                      const QString& itemId, qint64 quantity) const;
    // Records one issue from the named batch, or answers a sentence fit to show as it stands
    // (with no open database: "That could not be recorded, so nothing was dispensed.").
    // An empty patient id and failures of the document write other than the cut-over are
    // thrown.
    StockDispenseResult dispense(const QString& batchId, const std::optional<QString>& encounterId,
                                 const QString& itemId, const QString& patientId, qint64 quantity) const;

    // --- the cut-over state, process-wide
    static bool legacyReadOnly();
    static std::optional<QString> migrationDiagnostic();
    // Trimmed; empty clears it; longer than 128 UTF-16 code units is cut to its first 128.
    static void setMigrationDiagnostic(const std::optional<QString>& text);
    // Flag off, no diagnostic (the dental runtime's composition at start-up).
    static void resetCutOverState();

    // True while a database is open and holds no cut-over marker. A marker present, or one that
    // cannot be tested, raises the read-only flag; no open database refuses without it (nothing
    // was cut over: there is only nowhere to write).
    bool legacyWritesAllowed() const;
    bool legacyMutationBlocked() const { return !legacyWritesAllowed(); }
    // Run inside a store-room write's transaction: true allows the write.
    static bool legacyWriteGuard(Database& tx);

private:
    JsonArray storedArray(const QString& key) const;
    void writeArray(const QString& key, const JsonArray& array) const;
    ClinicDateTime nowLocal() const;

    LocalDbService& _db;
    std::shared_ptr<const Clock> _clock;
};
