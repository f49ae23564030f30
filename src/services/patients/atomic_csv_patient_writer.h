#pragma once

#include "runtime/json_value.h"
#include "services/patients/patient_commit.h"
#include "services/patients/patient_write_result.h"

#include <QList>
#include <QSet>
#include <functional>

class Database;
class PatientRecords;
class SyncMutationBatch;

// The patient writer of the CSV import's commit: every write is a full patient commit inside the
// import's one sync mutation batch, so the rows, tombstones and sync events of a whole import
// land together or not at all. It refuses to write outside the running import commit, emits no
// event and leaves the origin witness alone (the import does both once).
class AtomicCsvPatientWriter {
public:
    using ActiveBatch = std::function<SyncMutationBatch*()>;

    AtomicCsvPatientWriter(PatientRecords& patients, ActiveBatch activeBatch);

    // StateError "CSV patient writes require the active sync batch." when no import commit runs
    // or executor is not its transaction; normaliser failures unchanged; StateError
    // "CSV patient identity is unavailable." without a number; StateError "CSV patient mutation
    // was unexpectedly rejected." when the commit writes nothing.
    PatientWriteResult upsert(Database& executor, const JsonObject& row);

    // The search rows of the patients written since the last call: their name-and-mobile rows in
    // one statement per 500 patients and their clinical search projections in one statement per
    // 250 (the same rows the patient commit writes one by one). Called by the import after every
    // page of rows, inside the same transaction.
    void flushSearchRows(Database& executor);
    // Forgets pending search rows (a new commit starts; a failed one rolled them back).
    void discardPendingSearchRows()
    {
        _pendingSearch = {};
        _pendingNeedsCheck = false;
        _pendingIds.clear();
    }

private:
    PatientRecords& _patients;
    ActiveBatch _activeBatch;
    PatientCommit::Options::DeferredSearch _pendingSearch;
    // Whether a pending row may not stand as written: a write whose event was discarded as an
    // exact duplicate (rolled back with it), or a row written twice since the last flush.
    bool _pendingNeedsCheck = false;
    QSet<qint64> _pendingIds;
};
