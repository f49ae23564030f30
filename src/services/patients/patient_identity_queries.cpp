/*
 * Finds patients by chart number and mints new tagged numbers on the caller's database handle.
 * Lookups go from raw input through patientIdentityAliases to rowsForAliases. Minting takes a
 * starting sequence from the stored maxima, then probeFrom tries one candidate after another with
 * numberExists until one is free. Nothing here stores or reserves the result: two mints in a row
 * with no insert between them return the same number, so the caller has to store the row before
 * minting again.
 */
#include "services/patients/patient_identity_queries.h"

#include "services/media/patient_erasure_barriers.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/patient_number.h"
#include "services/patients/patient_identity.h"
#include "storage/database.h"
#include "storage/sql_error.h"
#include "utils/value_text.h"

#include <algorithm>
#include <iterator>

namespace {

const QString kNonEmptyId = QStringLiteral("A nonempty canonical ID is required.");

bool allDigits(QStringView text)
{
    // all_of is true for an empty range, so an empty text has to be refused first.
    if (text.isEmpty())
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; });
}

// Highest sequence among plain display numbers, or -1 when no row qualifies, since MAX over no
// rows is NULL. The length limit of 2 to 11 means "P" and one to ten digits, which keeps the
// result within kMaxSequence. The first GLOB only asks for a leading digit; the second refuses any
// non-digit, so "P12" counts as 12 and "P12A" is left out.
std::int64_t displayMaximum(Database& db, const QString& table)
{
    const SqlValue v = db.queryValue(
        QStringLiteral("SELECT MAX(CAST(SUBSTR(TRIM(display_number), 2) AS INTEGER)) FROM ") + table
        + QStringLiteral(" WHERE display_number LIKE 'P%' AND LENGTH(TRIM(display_number)) BETWEEN 2 AND 11"
                         " AND SUBSTR(TRIM(display_number), 2) GLOB '[0-9]*'"
                         " AND NOT SUBSTR(TRIM(display_number), 2) GLOB '*[^0-9]*'"));
    return v.type() == SqlValue::Type::Integer ? v.integer() : -1;
}

// Reads the sequence from patient_number instead. SQLite's CAST takes the leading digits and stops
// at the first other character, so "P42-7K3M9QXW" gives 42 and "X9" gives 0. A value out of range
// counts as 0, so one absurd number does not hide the real maximum of the other rows.
std::int64_t numberMaximum(Database& db, const QString& table)
{
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT MAX(CASE WHEN v < 0 OR v > 999999999999 THEN 0 ELSE v END) AS max_id FROM ("
                       "SELECT CAST(CASE WHEN SUBSTR(UPPER(TRIM(patient_number)), 1, 1) = 'P'"
                       " THEN SUBSTR(UPPER(TRIM(patient_number)), 2) ELSE UPPER(TRIM(patient_number)) END"
                       " AS INTEGER) AS v FROM ")
        + table + QStringLiteral(" WHERE patient_number IS NOT NULL AND TRIM(patient_number) <> '')"));
    if (rows.isEmpty())
        return 0;
    const SqlValue& v = rows.first().value(QStringLiteral("max_id"));
    JsonValue j;
    if (v.type() == SqlValue::Type::Integer)
        j = JsonValue(static_cast<long long>(v.integer()));
    else if (v.type() == SqlValue::Type::Real)
        j = JsonValue(v.real());
    else if (v.type() == SqlValue::Type::Text)
        j = JsonValue(v.text());
    return PatientNumber::readMaxSequence(j);
}

}  // namespace

QString PatientIdentityQueries::canonicalPatientNumber(const QString& value)
{
    const QString trimmed = TextUtils::trim(value);
    if (trimmed.isEmpty())
        throw ArgumentError(QStringLiteral("patientNumber"), kNonEmptyId);
    // Upper-casing comes before the prefix test so that "p12" becomes "P12" and not "PP12"; "12"
    // also becomes "P12", and "x9" becomes "PX9".
    const QString upper = trimmed.toUpper();
    return upper.startsWith(u'P') ? upper : u'P' + upper;
}

QString PatientIdentityQueries::canonicalPatientNumber(const JsonValue& value)
{
    return canonicalPatientNumber(value.isNull() ? QString() : ValueText::of(value));
}

PatientIdentityQueries::Aliases PatientIdentityQueries::patientIdentityAliases(const QString& value)
{
    const QString trimmed = TextUtils::trim(value);
    if (trimmed.isEmpty())
        throw ArgumentError(QStringLiteral("patientId"), kNonEmptyId);
    const QString upper = trimmed.toUpper();
    const QString canonical = upper.startsWith(u'P') ? upper : u'P' + upper;
    QStringList out;
    auto add = [&out](const QString& s) {
        if (!out.contains(s))
            out.append(s);
    };
    // Covers rows stored without the prefix: "x9" gives "X9" and then "PX9".
    if (upper != canonical)
        add(upper);
    // The bare form is added only for pure digits, so "P12" also finds a row stored as "12", while
    // "PX9" does not reach "X9", which could be another patient. The size test keeps a lone "P"
    // from producing an empty alias.
    if (canonical.size() > 1 && allDigits(QStringView(canonical).mid(1)))
        add(canonical.mid(1));
    out.removeAll(canonical);
    out.append(canonical);
    return {out, canonical};
}

QList<SqlRow> PatientIdentityQueries::rowsForIdentity(Database& db, const QString& value)
{
    return rowsForAliases(db, patientIdentityAliases(value).aliases);
}

QList<SqlRow> PatientIdentityQueries::rowsForAliases(Database& db, const QStringList& aliases)
{
    // One indexed lookup per alias, merged by row id: the aliases are distinct texts, so a row
    // matches one of them at most. (An IN list over the expression index made SQLite build a
    // temporary list and sort the rows for every patient a bulk import writes.)
    QList<SqlRow> rows;
    for (const auto& alias : aliases) {
        const auto found = db.query(
            QStringLiteral("SELECT * FROM patients WHERE UPPER(TRIM(patient_number)) = ? ORDER BY id ASC"), {alias});
        // Nothing found so far, so this result is taken as it is; it is already in id order.
        if (rows.isEmpty()) {
            rows = found;
            continue;
        }
        QList<SqlRow> merged;
        merged.reserve(rows.size() + found.size());
        // std::merge needs both inputs sorted by the same key, which the ORDER BY id of each query
        // and the earlier merges provide. It does not drop duplicates: an alias passed twice would
        // return its rows twice.
        std::merge(rows.begin(), rows.end(), found.begin(), found.end(), std::back_inserter(merged),
                   [](const SqlRow& x, const SqlRow& y) {
                       return x.value(QStringLiteral("id")).toInteger() < y.value(QStringLiteral("id")).toInteger();
                   });
        rows = std::move(merged);
    }
    return rows;
}

bool PatientIdentityQueries::numberExists(Database& db, const QString& canonicalNumber)
{
    // An erased number is taken for good: its barrier stays on every device, which would hold
    // back every record of a new patient given that number.
    return !db.query(QStringLiteral("SELECT 1 FROM patients WHERE UPPER(TRIM(patient_number)) = ? LIMIT 1"),
                     {canonicalNumber})
                .isEmpty()
           || PatientErasureBarriers::namesAnyNamespace(db, canonicalNumber);
}

std::int64_t PatientIdentityQueries::maxDisplaySequence(Database& db)
{
    QStringList tables{QStringLiteral("patients")};
    if (db.tableExists(QStringLiteral("patients_old")))
        tables.append(QStringLiteral("patients_old"));
    std::int64_t best = 0;
    for (const auto& table : tables) {
        // Tells a successful display query from a failed one. Only a table whose display query
        // raised SqlError, for instance because it has no display_number column, is read again
        // through patient_number; a result of -1 counts as success and leaves best unchanged.
        bool displayRead = false;
        try {
            // A savepoint keeps a failed statement from spoiling the caller's transaction.
            const std::int64_t v = db.savepoint([&](Database& tx) { return displayMaximum(tx, table); });
            displayRead = true;
            best = std::max(best, v);
        } catch (const SqlError&) {
        }
        if (displayRead)
            continue;
        const std::int64_t v = numberMaximum(db, table);
        // The fallback query admits values up to 999999999999, more than compose accepts, so a
        // maximum beyond kMaxSequence is not taken over.
        if (v <= PatientIdentity::kMaxSequence)
            best = std::max(best, v);
    }
    return best;
}

std::int64_t PatientIdentityQueries::maxSequenceUnderTag(Database& db, const QString& tag)
{
    std::int64_t best = 0;
    const auto rows = db.query(
        QStringLiteral("SELECT UPPER(TRIM(patient_number)) AS n FROM patients WHERE UPPER(TRIM(patient_number)) GLOB ?"),
        {QStringLiteral("P*-") + tag});
    // The pattern is loose: "PX9-" and the tag matches it too. sequenceOf yields nothing for such
    // a row, which then counts as 0.
    for (const auto& row : rows)
        best = std::max(best, PatientIdentity::sequenceOf(row.at(0).toText()).value_or(0));
    return best;
}

std::optional<PatientIdentityQueries::MintedNumber> PatientIdentityQueries::probeFrom(Database& db, const QString& tag,
                                                                                      std::int64_t start)
{
    // The start must be at least 1, or compose throws; both callers clamp it. Each step costs
    // database lookups, so a start close above the used range matters. A start beyond kMaxSequence
    // returns none without a lookup.
    for (std::int64_t seq = start; seq <= PatientIdentity::kMaxSequence; ++seq) {
        const QString identity = PatientIdentity::compose(seq, tag);
        if (!numberExists(db, identity))
            return MintedNumber{u'P' + QString::number(seq), identity, seq};
    }
    return std::nullopt;
}

PatientIdentityQueries::MintedNumber PatientIdentityQueries::mint(Database& db, const QString& tag,
                                                                  std::int64_t minimumSequence)
{
    // Checked before any query, because the tag goes into the GLOB pattern as well as into the
    // number.
    if (!PatientIdentity::isValidTag(tag))
        throw ArgumentError(QStringLiteral("tag"), QStringLiteral("Outside the tag domain."), tag);
    const std::int64_t floor = std::max<std::int64_t>(1, minimumSequence);
    // With 57 as the highest sequence and a minimum of 1, probing starts at 58. With 9999999999 in
    // use the start is 10000000000, so the first probe finds nothing and the second continues
    // after the tag's own maximum, for example at 42 after 41.
    const std::int64_t start = std::max(maxDisplaySequence(db) + 1, floor);
    if (auto minted = probeFrom(db, tag, start))
        return *minted;
    if (auto minted = probeFrom(db, tag, std::max(maxSequenceUnderTag(db, tag) + 1, floor)))
        return *minted;
    throw StateError(QStringLiteral("This device has minted 9999999999 chart numbers."));
}

PatientIdentityQueries::MintedNumber PatientIdentityQueries::mintFrom(Database& db, const QString& tag, std::int64_t start)
{
    if (auto minted = probeFrom(db, tag, std::max<std::int64_t>(start, 1)))
        return *minted;
    return mint(db, tag, start);
}
