/*
 * Sends one patient row change down one of two routes: forBatch leaves _store null, forTransaction
 * leaves _batch null, and append chooses by testing _batch. The sink stores bare pointers, so the
 * batch, store and transaction must outlive it.
 */
#include "services/patients/patient_mutation_sink.h"

#include "services/sync/sync_event_store.h"

PatientMutationSink PatientMutationSink::forBatch(SyncMutationBatch& batch)
{
    PatientMutationSink s;
    s._batch = &batch;
    // Taken from the batch itself, so transaction() gives callers the batch's own transaction.
    s._tx = &batch.transaction();
    return s;
}

PatientMutationSink PatientMutationSink::forTransaction(SyncEventStore& store, Database& tx)
{
    PatientMutationSink s;
    s._store = &store;
    s._tx = &tx;
    return s;
}

SyncStoredRow PatientMutationSink::append(SyncAction action, const QString& entityId, SyncEntityType type,
                                          const Write& write, const Payload& payload)
{
    std::function<JsonObject(const SyncStoredRow&, const SyncVersion&)> p = payload;
    std::function<SyncStoredRow(Database&, const SyncVersion&)> w = write;
    if (_batch)
        return _batch->appendMutation<SyncStoredRow>(action, entityId, type, p, w);
    return _store->commitMutationWithEventsInTransaction<SyncStoredRow>(*_tx, action, entityId, type, p, w).result;
}
