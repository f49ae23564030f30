#include "services/csv_import/csv_staged_row_record.h"

#include "runtime/state_error.h"
#include "storage/sql_row.h"

#include <algorithm>
#include <array>

namespace {

const std::array<QString, 7> kColumns{QStringLiteral("session_id"),     QStringLiteral("source_record"),
                                      QStringLiteral("disposition"),    QStringLiteral("canonical_json"),
                                      QStringLiteral("source_hash"),    QStringLiteral("matched_patient_id"),
                                      QStringLiteral("match_reason")};

[[noreturn]] void unreadable() { throw StateError(QStringLiteral("csv_staged_row_unreadable")); }

// Where each column is. The repository's reads name them in this order, after any leading
// columns of a join: then one comparison per column finds them; otherwise each is looked up.
std::array<qsizetype, 7> positions(const SqlRow& row)
{
    const QStringList& names = row.columns();
    std::array<qsizetype, 7> at{};
    const qsizetype base = names.indexOf(kColumns[0]);
    bool ordered = base >= 0 && base + qsizetype(kColumns.size()) <= names.size();
    for (std::size_t i = 0; ordered && i < kColumns.size(); ++i)
        ordered = names.at(base + qsizetype(i)) == kColumns[i];
    // A leading column of the same name as one of these would be the one a lookup finds.
    for (qsizetype j = 0; ordered && j < base; ++j)
        ordered = std::find(kColumns.cbegin(), kColumns.cend(), names.at(j)) == kColumns.cend();
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        at[i] = ordered ? base + qsizetype(i) : names.indexOf(kColumns[i]);
        if (at[i] < 0 || at[i] >= row.size())
            unreadable();
    }
    return at;
}

qint64 wholeNumber(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Integer)
        unreadable();
    return v.integer();
}

const QString& text(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Text)
        unreadable();
    return v.text();
}

}  // namespace

CsvStagedRowRecord CsvStagedRowRecord::fromDatabase(const SqlRow& row)
{
    const auto at = positions(row);
    const QList<SqlValue>& v = row.values();
    (void)text(v[at[0]]);
    CsvStagedRowRecord r;
    r.sourceRecord = wholeNumber(v[at[1]]);
    r.disposition = text(v[at[2]]);
    r.canonicalJson = text(v[at[3]]);
    r.sourceHash = text(v[at[4]]);
    if (!v[at[5]].isNull())
        r.matchedPatientId = wholeNumber(v[at[5]]);
    if (!v[at[6]].isNull())
        r.matchReason = text(v[at[6]]);
    return r;
}
