/*
 * Refreshes the search index inside one transaction and fills in the patients' entries, which no
 * trigger supplies. rebuildSearch hands _rebuildPatients to the index rebuild as a callback, so
 * the patient rows are in place before the full-text table is built. The patients are read in
 * pages by ascending id, turned into text by the decoder given at construction, and queued on
 * batches limited by estimated size. strictPatientTextDecoder can serve as that decoder; it throws
 * on a field it cannot read, and an exception from the decoder ends the whole rebuild.
 */
#include "services/clinical_search/clinical_search_projection_rebuilder.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_search/clinical_search.h"
#include "services/compression_engine.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"

#include <limits>

namespace {

// The order here is the order of the parts in the joined text, and the column name ends the error
// raised for a bad field.
const QStringList kClinicalTextColumns = {QStringLiteral("address"),         QStringLiteral("remarks"),
                                          QStringLiteral("diagnosis"),       QStringLiteral("medical_history"),
                                          QStringLiteral("referred_by"),     QStringLiteral("groups"),
                                          QStringLiteral("patient_notes")};

}  // namespace

ClinicalSearchProjectionRebuilder::ClinicalSearchProjectionRebuilder(Database& db, PatientTextDecoder decoder)
    : _db(db), _decoder(std::move(decoder))
{
}

void ClinicalSearchProjectionRebuilder::rebuildSearch()
{
    _db.transaction([this](Database& tx) {
        ClinicalSearch::install(tx);
        if (ClinicalSearch::projectionIsCurrent(tx))
            return;
        // The trigger-owned rows, then the patients, then the FTS table rebuilt over both.
        ClinicalSearch::rebuildIndex(tx, [this](Database& inner) { _rebuildPatients(inner); });
        // Marked last, so a version is recorded as current only after every step before it has
        // succeeded.
        ClinicalSearch::markProjectionCurrent(tx);
    });
}

void ClinicalSearchProjectionRebuilder::_rebuildPatients(Database& tx)
{
    // The loop below visits live patients only, so entries of deleted ones would stay behind
    // without this.
    tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = 'patient'"));
    // Pages follow the id order; within the one transaction nothing else writes the patients,
    // so continuing after the last id read is the same walk as an offset of the rows read so
    // far, without rescanning the skipped rows on every page.
    qint64 lastId = std::numeric_limits<qint64>::min();
    for (;;) {
        const auto page = tx.query(
            QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND id > ? ORDER BY id ASC LIMIT ?"),
            {lastId, pageSize});
        if (page.isEmpty())
            break;
        SqlBatch batch;
        qint64 estimate = 0;
        auto flush = [&] {
            // Each queued row adds at least 128, so zero means that nothing is waiting.
            if (estimate == 0)
                return;
            tx.batch(batch);
            batch = SqlBatch();
            estimate = 0;
        };
        for (const auto& sqlRow : page) {
            // Advanced before the skip below, so a page made up only of skipped rows still moves
            // the walk forward.
            lastId = sqlRow.value(QStringLiteral("id")).toInteger(lastId);
            const SyncStoredRow row = SyncStoredRow::fromSql(sqlRow);
            const SyncStoredValue& number = row.value(QStringLiteral("patient_number"));
            const QString chartNumber = ClinicalSearch::storedText(number);
            if (chartNumber.isEmpty())
                continue;
            const QString clinicalText = _decoder(row);
            // With a 4-character chart number, 100 characters of clinical text and 50 in string
            // fields, this gives 128 + 8 + 100 + 100 = 336.
            qint64 rowEstimate = 128 + 2 * chartNumber.size() + clinicalText.size();
            for (const auto& [column, value] : row.members())
                if (!value.isBlob() && value.json().isString())
                    rowEstimate += 2 * value.json().stringPtr()->size();
            // Flushing before queuing keeps a batch within the budget unless a single row exceeds
            // it; a row estimated at 300,000 goes out alone, through the second check.
            if (estimate + rowEstimate > batchBudget)
                flush();
            ClinicalSearch::projectPatient(tx, clinicalText, chartNumber, row, &batch);
            estimate += rowEstimate;
            if (estimate >= batchBudget)
                flush();
        }
        flush();
    }
}

QString ClinicalSearchProjectionRebuilder::strictPatientTextDecoder(const SyncStoredRow& patient)
{
    QStringList kept;
    for (const auto& column : kClinicalTextColumns) {
        const QString text = TextUtils::trim(_strictFieldText(patient.value(column), column));
        if (!text.isEmpty())
            kept.append(text);
    }
    return kept.join(QStringLiteral(" | "));
}

QString ClinicalSearchProjectionRebuilder::_strictFieldText(const SyncStoredValue& value, const QString& column)
{
    auto decompress = [&](const QByteArray& bytes) {
        try {
            return CompressionEngine::decompressTextStrict(bytes);
        } catch (const FormatError&) {
            // Passed on unchanged; other standard exceptions become a FormatError naming the
            // column.
            throw;
        } catch (const std::exception&) {
            throw FormatError(QStringLiteral("patient_projection_text_invalid:") + column);
        }
    };
    if (const QByteArray* bytes = value.blobPtr())
        return decompress(*bytes);
    const JsonValue& json = value.json();
    if (json.isNull())
        return QString();
    if (json.isString())
        return *json.stringPtr();
    if (json.isArray()) {
        const JsonArray& list = *json.arrayPtr();
        QByteArray bytes;
        bytes.reserve(list.size());
        for (const auto& item : list) {
            if (!item.isInteger())
                throw FormatError(QStringLiteral("patient_projection_text_type_invalid:") + column);
            // Checked before the narrowing to char, which would otherwise turn 300 into 44 and
            // corrupt the data unnoticed.
            const auto b = item.toInteger();
            // A list that is not made of bytes cannot be a compressed text.
            if (b < 0 || b > 255)
                throw FormatError(QStringLiteral("patient_projection_text_invalid:") + column);
            bytes.append(char(b));
        }
        return decompress(bytes);
    }
    throw FormatError(QStringLiteral("patient_projection_text_type_invalid:") + column);
}
