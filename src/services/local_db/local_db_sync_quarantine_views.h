#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class Database;
class LocalDbService;

// Read-only views of sync_quarantine for the sync diagnostics screen, the one clearing action
// over its inbound rows, and the three listings of local record keys that LAN sync sends in
// its older metadata exchange (made over the service; it reads the open handle at each call). A row is open
// unless its status is "resolved" or "superseded". With no open database every list is empty
// and every count 0.
class LocalDbSyncQuarantineViews {
public:
    using DatabaseProvider = std::function<std::shared_ptr<Database>()>;

    explicit LocalDbSyncQuarantineViews(LocalDbService& service);
    // Over any provider of the open handle (null: no database open).
    explicit LocalDbSyncQuarantineViews(DatabaseProvider database) : _database(std::move(database)) {}

    QList<JsonObject> listDriveOutboxQuarantine(int limit = 20);
    std::int64_t getDriveOutboxQuarantineCount();
    QList<JsonObject> listInboundQuarantine();
    std::int64_t getInboundQuarantineCount();
    // Deletes every inbound row, whatever its status; Drive outbox rows are never deleted here.
    int clearInboundQuarantine();

    // "patient_number:updated_at" of every patient row, deleted ones included ("null" for an
    // absent value).
    QStringList getAllPatientNumbers();
    QStringList getAllDocumentIds();
    QStringList getAllBillIds();

private:
    DatabaseProvider _database;
};
