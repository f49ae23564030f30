#include "services/patients/atomic_csv_patient_writer.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_event_store.h"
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
    const auto result = _patients.commitNormalized(normalized, o);
    if (!result)
        throw StateError(QStringLiteral("CSV patient mutation was unexpectedly rejected."));
    return PatientWriteResult{result->rowId, result->patientId, !result->hadMatchingIdentity, result->payload};
}
