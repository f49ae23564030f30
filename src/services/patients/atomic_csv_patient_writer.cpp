/*
 * Writes imported patients through PatientRecords inside the import's running batch and holds back
 * their search rows for bulk writing. An upsert checks the batch, normalizes the row, commits it
 * and leaves its search rows pending; flushSearchRows writes those and empties the lists. The two
 * share the pending lists and the needs-check flag, so a flush belongs after its upserts and in
 * the same transaction.
 */
#include "services/patients/atomic_csv_patient_writer.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_search/clinical_search.h"
#include "services/patients/patient_records.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"

#include <QHash>
#include <algorithm>
#include "utils/value_text.h"

AtomicCsvPatientWriter::AtomicCsvPatientWriter(PatientRecords& patients, ActiveBatch activeBatch)
    : _patients(patients), _activeBatch(std::move(activeBatch))
{
}

PatientWriteResult AtomicCsvPatientWriter::upsert(Database& executor, const JsonObject& row)
{
    SyncMutationBatch* batch = _activeBatch ? _activeBatch() : nullptr;
    // Compares addresses: the executor must be the very Database object of the batch, as the
    // commit writes through the batch and not through the executor.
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
    o.deferredSearch = &_pendingSearch;
    // Both counts are taken before the commit, so that a difference afterwards can be put down to
    // this row alone.
    const qint64 discardedBefore = batch->discardedDuplicates();
    const qsizetype pendingBefore = _pendingSearch.nameAndMobileRows.size();
    const auto result = _patients.commitNormalized(normalized, o);
    if (batch->discardedDuplicates() != discardedBefore)
        _pendingNeedsCheck = true;
    // Looks only at the entries this commit added. An id already in the set means the same patient
    // row was written again before a flush, so its earlier projection may be out of date.
    for (qsizetype i = pendingBefore; i < _pendingSearch.nameAndMobileRows.size(); ++i) {
        const qint64 id = _pendingSearch.nameAndMobileRows.at(i);
        if (_pendingIds.contains(id))
            _pendingNeedsCheck = true;
        else
            _pendingIds.insert(id);
    }
    if (!result)
        throw StateError(QStringLiteral("CSV patient mutation was unexpectedly rejected."));
    // The third value says that no stored row matched the number or its aliases.
    return PatientWriteResult{result->rowId, result->patientId, !result->hadMatchingIdentity, result->payload};
}

void AtomicCsvPatientWriter::flushSearchRows(Database& executor)
{
    // Leaves before the batch check, so a flush with nothing pending is allowed even when no
    // commit runs.
    if (_pendingSearch.nameAndMobileRows.isEmpty() && _pendingSearch.clinical.isEmpty())
        return;
    SyncMutationBatch* batch = _activeBatch ? _activeBatch() : nullptr;
    if (!batch || &batch->transaction() != &executor)
        throw StateError(QStringLiteral("CSV patient writes require the active sync batch."));
    const QList<qint64>& pending = _pendingSearch.nameAndMobileRows;
    // Needs no check of what stands: it selects from the patients table by id, so an id whose row
    // was rolled back yields nothing.
    PatientCommit::writeNameAndMobileRows(executor, pending);
    // A write whose event was dropped as an exact duplicate was rolled back with it: only the
    // patients whose rows stand (row id and number as written) get a projection. Only a
    // discarded write or a row written twice can leave a row other than written (nothing else
    // in an import changes a row's number), so without either every pending row stands.
    const QList<ClinicalSearch::PatientProjection>& clinical = _pendingSearch.clinical;
    if (!_pendingNeedsCheck) {
        ClinicalSearch::projectPatients(executor, clinical);
        discardPendingSearchRows();
        return;
    }
    QHash<qint64, QString> standing;
    // Asks in groups of 500 to bound the values bound to one statement; 1,200 pending rows take
    // three queries of 500, 500 and 200.
    for (qsizetype start = 0; start < pending.size(); start += 500) {
        QList<SqlValue> ids;
        for (qsizetype i = start; i < std::min<qsizetype>(pending.size(), start + 500); ++i)
            ids.append(pending.at(i));
        for (const auto& row : executor.query(QStringLiteral("SELECT id, patient_number FROM patients WHERE id IN (")
                                                  + PatientRowSql::placeholders(ids.size()) + u')',
                                              ids))
            standing.insert(row.at(0).toInteger(), row.at(1).toText());
    }
    QList<ClinicalSearch::PatientProjection> kept;
    kept.reserve(clinical.size());
    // The commit appends to both lists together, so index i names the same write in each. The
    // number is compared as well as the id: if row 7 was written as P12 and then as P15, only the
    // P15 projection is kept. An id with no row gives an empty text, which matches no patient.
    for (qsizetype i = 0; i < clinical.size(); ++i)
        if (i < pending.size() && standing.value(pending.at(i)) == clinical.at(i).patientId)
            kept.append(clinical.at(i));
    ClinicalSearch::projectPatients(executor, kept);
    // Cleared last, because pending and clinical are references into the lists being emptied.
    discardPendingSearchRows();
}
