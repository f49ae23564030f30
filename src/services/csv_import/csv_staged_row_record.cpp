#include "services/csv_import/csv_staged_row_record.h"

#include "runtime/state_error.h"
#include "storage/sql_row.h"

namespace {

const SqlValue& column(const SqlRow& row, const QString& name)
{
    if (!row.contains(name))
        throw StateError(QStringLiteral("csv_staged_row_unreadable"));
    return row.value(name);
}

qint64 wholeNumber(const SqlRow& row, const QString& name)
{
    const SqlValue& v = column(row, name);
    if (v.type() != SqlValue::Type::Integer)
        throw StateError(QStringLiteral("csv_staged_row_unreadable"));
    return v.integer();
}

QString text(const SqlRow& row, const QString& name)
{
    const SqlValue& v = column(row, name);
    if (v.type() != SqlValue::Type::Text)
        throw StateError(QStringLiteral("csv_staged_row_unreadable"));
    return v.text();
}

}  // namespace

CsvStagedRowRecord CsvStagedRowRecord::fromDatabase(const SqlRow& row)
{
    (void)text(row, QStringLiteral("session_id"));
    CsvStagedRowRecord r;
    r.sourceRecord = wholeNumber(row, QStringLiteral("source_record"));
    r.disposition = text(row, QStringLiteral("disposition"));
    r.canonicalJson = text(row, QStringLiteral("canonical_json"));
    r.sourceHash = text(row, QStringLiteral("source_hash"));
    const SqlValue& matched = column(row, QStringLiteral("matched_patient_id"));
    if (!matched.isNull())
        r.matchedPatientId = wholeNumber(row, QStringLiteral("matched_patient_id"));
    const SqlValue& reason = column(row, QStringLiteral("match_reason"));
    if (!reason.isNull())
        r.matchReason = text(row, QStringLiteral("match_reason"));
    return r;
}
