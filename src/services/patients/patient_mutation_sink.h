#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <functional>

class Database;
class SyncEventStore;
class SyncMutationBatch;
class SyncVersion;
class SyncEventRecord;

// Where the patient family's local row changes become sync mutations: the open batch of a local
// commit, or (for a local write handed a transaction of its caller) the event store appending
// inside that transaction. Each append runs the write, builds the payload from the stored row it
// gives and records the event, entity state and outbox row in the same transaction.
class PatientMutationSink {
public:
    using Write = std::function<SyncStoredRow(Database& tx, const SyncVersion& version)>;
    using Payload = std::function<JsonObject(const SyncStoredRow& written, const SyncVersion& version)>;

    static PatientMutationSink forBatch(SyncMutationBatch& batch);
    static PatientMutationSink forTransaction(SyncEventStore& store, Database& tx);

    Database& transaction() const { return *_tx; }
    SyncStoredRow append(SyncAction action, const QString& entityId, SyncEntityType type, const Write& write,
                         const Payload& payload);

private:
    PatientMutationSink() = default;
    SyncMutationBatch* _batch = nullptr;
    SyncEventStore* _store = nullptr;
    Database* _tx = nullptr;
};
