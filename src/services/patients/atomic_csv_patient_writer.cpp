#include "services/patients/atomic_csv_patient_writer.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"

#include <algorithm>
#include "utils/value_text.h"

AtomicCsvPatientWriter::AtomicCsvPatientWriter(PatientRecords& patients, ActiveBatch activeBatch)
    : _patients(patients), _activeBatch(std::move(activeBatch))
{
}

PatientWriteResult AtomicCsvPatientWriter::upsert(Database& executor, const JsonObject& row)
{
    SyncMutationBatch* batch = _activeBatch ? _activeBatch() : nullptr;
    if (!batch || &batch->transaction() != &executor)
        throw StateError(QStringLiteral("CSV patient writes require the active sync batch."));
    SyncStoredRow fields;
    for (const auto& [k, v] : row)
        fields.insert(k, v);
    const SyncStoredRow normalized = _patients.normalize(fields, false);
    const SyncStoredValue& number = normalized.value(QStringLiteral("patient_number"));
    if (number.isNull() || number.isBlob() || TextUtils::trim(ValueText::of(number.json())).isEmpty())
        throw StateError(QStringLiteral("CSV patient identity is unavailable."));
    PatientCommit::Options o;
    o.existingBatch = batch;
    o.deferredSearchRows = &_pendingSearch;
    const auto result = _patients.commitNormalized(normalized, o);
    if (!result)
        throw StateError(QStringLiteral("CSV patient mutation was unexpectedly rejected."));
    return PatientWriteResult{result->rowId, result->patientId, !result->hadMatchingIdentity, result->payload};
}

void AtomicCsvPatientWriter::flushSearchRows(Database& executor)
{
    if (_pendingSearch.isEmpty())
        return;
    SyncMutationBatch* batch = _activeBatch ? _activeBatch() : nullptr;
    if (!batch || &batch->transaction() != &executor)
        throw StateError(QStringLiteral("CSV patient writes require the active sync batch."));
    if (executor.tableExists(QStringLiteral("patients_search"))) {
        constexpr qsizetype kChunk = 500;
        for (qsizetype start = 0; start < _pendingSearch.size(); start += kChunk) {
            const qsizetype n = std::min(kChunk, _pendingSearch.size() - start);
            QString marks;
            QList<SqlValue> ids;
            for (qsizetype i = 0; i < n; ++i) {
                marks += i ? QStringLiteral(", ?") : QStringLiteral("?");
                ids.append(_pendingSearch.at(start + i));
            }
            // The stored texts, blank for none: what the patient commit writes per patient.
            executor.execute(QStringLiteral("INSERT OR REPLACE INTO patients_search (rowid, patient_name, mobile_number) "
                                            "SELECT id, COALESCE(CAST(patient_name AS TEXT), ''), "
                                            "COALESCE(CAST(mobile_number AS TEXT), '') FROM patients WHERE id IN (")
                                 + marks + QStringLiteral(") ORDER BY id"),
                             ids);
        }
    }
    _pendingSearch.clear();
}
