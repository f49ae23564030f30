#pragma once

#include <QString>
#include <functional>
#include <memory>

class AppEventBus;
class Clock;
class Database;
class SyncEventStore;
class SyncMutationBatch;

// What a family of local records (patients, visits, bills, message logs ...) needs of the
// database service that owns it: the open handle,
// the local commit path (row, sync event and outbox row in one transaction, committed events
// handed to the post-commit effects), the event store of local writes for a transaction a
// caller already holds, the event bus, the clock and the data-root path rule.
struct LocalRecordContext {
    std::function<std::shared_ptr<Database>()> database;  // null while closed
    std::function<void(const std::function<void(SyncMutationBatch&)>& body)> runLocalBatch;
    std::function<std::shared_ptr<SyncEventStore>()> localEventStore;
    AppEventBus* bus = nullptr;
    std::shared_ptr<const Clock> clock;
    std::function<QString(const QString& path)> toRelativePath;
};

// A captured read binding as a record family's writes see it: the database it was taken on and its
// checks, outside and inside a transaction. "cloud_sync_database_rebound" when stale.
struct LocalWriteBinding {
    std::shared_ptr<Database> database;
    std::function<bool()> isCurrent;
    std::function<bool(Database& tx)> isCurrentInTransaction;
};
