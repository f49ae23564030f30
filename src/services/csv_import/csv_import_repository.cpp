/*
 * Keeps the staging state of CSV imports in three SQLite tables: sessions, their rows and their
 * issues. A session is created first, then filled in batches, read back in source order, given
 * decisions, and finally discarded or swept once stale. Staging input is checked before the first
 * statement runs, and staging writes end by renewing the session's updated_at, which both proves
 * that the session exists and keeps it from the sweep. Methods that take an executor run on it
 * when given one and otherwise on the repository's own database.
 */
#include "services/csv_import/csv_import_repository.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/range_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "storage/database.h"
#include "storage/sql_multi_row.h"
#include "utils/clinic_date_utils.h"

#include <QUuid>
#include <algorithm>

namespace {

const QString kUnavailable = QStringLiteral("CSV import session is unavailable");
// Shared by the row insert and the row reads, so writeRows must append its values in exactly this
// order.
const QString kRowColumns = QStringLiteral(
    "session_id, source_record, disposition, canonical_json, source_hash, matched_patient_id, match_reason");
// Used for reading only: issueInsert names its own columns without id, which leaves the id to the
// database.
const QString kIssueColumns =
    QStringLiteral("id, session_id, source_record, code, severity, destination_field, message");

// Absent and blank text both become NULL, so a stored value always has visible content: "  x " is
// stored as "x", "   " as NULL.
SqlValue optionalText(const std::optional<QString>& value)
{
    if (!value)
        return SqlValue();
    const QString t = TextUtils::trim(*value);
    return t.isEmpty() ? SqlValue() : SqlValue(t);
}

SqlValue optionalInt(const std::optional<std::int64_t>& value) { return value ? SqlValue(qint64(*value)) : SqlValue(); }

// Refuses a cell of any other type, NULL included, instead of converting it, so a damaged row
// stops the read rather than passing on as an empty string. Nullable columns must be tested with
// isNull first.
const QString& requireText(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Text)
        throw StateError(QStringLiteral("csv_import_row_unreadable"));
    return v.text();
}

qint64 requireInt(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Integer)
        throw StateError(QStringLiteral("csv_import_row_unreadable"));
    return v.integer();
}

// The id and session_id cells are checked for their type but not kept in the record. A NULL
// source_record marks an issue of the whole file and leaves the field unset.
CsvImportIssueRecord issueFromRow(const SqlRow& row)
{
    CsvImportIssueRecord r;
    (void)requireInt(row.value(QStringLiteral("id")));
    (void)requireText(row.value(QStringLiteral("session_id")));
    const SqlValue& record = row.value(QStringLiteral("source_record"));
    if (!record.isNull())
        r.sourceRecord = requireInt(record);
    r.code = requireText(row.value(QStringLiteral("code")));
    r.severity = requireText(row.value(QStringLiteral("severity")));
    r.message = requireText(row.value(QStringLiteral("message")));
    const SqlValue& field = row.value(QStringLiteral("destination_field"));
    if (!field.isNull())
        r.destinationField = requireText(field);
    return r;
}

// Rows and issues go in multi-row statements, a few statements per batch instead of one per row.
const SqlMultiRow& rowInsert()
{
    // The 7 is the number of values per row and must change together with kRowColumns and
    // writeRows. OR REPLACE lets a newly staged row take the place of one it collides with on a
    // unique key, where a plain INSERT would fail.
    static const SqlMultiRow statement(QStringLiteral("INSERT OR REPLACE INTO csv_import_rows (") + kRowColumns +
                                           QStringLiteral(") "),
                                       7);
    return statement;
}

const SqlMultiRow& issueInsert()
{
    static const SqlMultiRow statement(QStringLiteral("INSERT INTO csv_import_issues (session_id, source_record, code, "
                                                      "severity, destination_field, message) "),
                                       6);
    return statement;
}

// Checks the whole list before the callers open a transaction, so a bad last row stops the batch
// before its first row is written. Record numbers start at 1, which leaves 0 free as a cursor
// before the first row.
void validateRows(const QList<CsvStagedRowDraft>& rows)
{
    for (const auto& d : rows) {
        if (d.sourceRecord < 1)
            throw RangeError(QStringLiteral("sourceRecord"), QStringLiteral("must be at least 1"));
        if (TextUtils::trim(d.disposition).isEmpty())
            throw ArgumentError(QStringLiteral("disposition"), QStringLiteral("Must not be blank"));
        if (TextUtils::trim(d.sourceHash).isEmpty())
            throw ArgumentError(QStringLiteral("sourceHash"), QStringLiteral("Must not be blank"));
        CsvImportRepository::requireJsonObject(d.canonicalJson, QStringLiteral("canonicalJson"));
    }
}

// Callers must store the returned drafts, not their input, because validatedForStorage hands back
// the form meant for the table.
QList<CsvImportIssueDraft> validatedIssues(const QList<CsvImportIssueDraft>& issuesIn)
{
    QList<CsvImportIssueDraft> issues;
    issues.reserve(issuesIn.size());
    for (const auto& d : issuesIn)
        issues.append(d.validatedForStorage());
    return issues;
}

// Builds one flat list, seven values per row in kRowColumns order: 200 rows give 1400 values. The
// rows must have passed validateRows, and the callers skip the call for an empty list.
void writeRows(Database& tx, const QList<CsvStagedRowDraft>& rows, const QString& sessionId)
{
    QList<SqlValue> values;
    values.reserve(rows.size() * 7);
    for (const auto& d : rows)
        values << sessionId << qint64(d.sourceRecord) << TextUtils::trim(d.disposition) << d.canonicalJson << d.sourceHash
               << optionalInt(d.matchedPatientId) << optionalText(d.matchReason);
    rowInsert().run(tx, values);
}

void writeIssues(Database& tx, const QList<CsvImportIssueDraft>& issues, const QString& sessionId)
{
    QList<SqlValue> values;
    values.reserve(issues.size() * 6);
    for (const auto& d : issues)
        values << sessionId << optionalInt(d.sourceRecord) << d.code << d.severity << optionalText(d.destinationField)
               << d.message;
    issueInsert().run(tx, values);
}

// Only proves that the cell holds a readable ISO 8601 time; the parsed value is dropped, since the
// session record is filled without it.
void requireTimestamp(const SqlValue& v)
{
    if (!ClinicDateUtils::parseIso8601(requireText(v)))
        throw StateError(QStringLiteral("csv_import_row_unreadable"));
}

}  // namespace

CsvImportRepository::CsvImportRepository(std::shared_ptr<Database> db, UuidGenerator uuid,
                                         std::shared_ptr<const Clock> clock)
    : _db(std::move(db)), _uuid(std::move(uuid)), _clock(std::move(clock))
{
    // An empty generator is replaced here, so createSession can call _uuid without a test. The
    // default gives lower-case ids without braces.
    if (!_uuid)
        _uuid = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); };
}

Instant CsvImportRepository::now() const { return _clock ? _clock->now() : Clock::system().now(); }

// A given executor wins even when the repository has no database of its own; the StateError comes
// only when both are absent.
Database& CsvImportRepository::executorOr(Database* executor) const
{
    if (executor)
        return *executor;
    if (!_db)
        throw StateError(QStringLiteral("Database is not initialized."));
    return *_db;
}

// Tells two failures apart, each naming the argument: "{" is not valid JSON, while "[]" parses but
// is not an object.
void CsvImportRepository::requireJsonObject(const QString& text, const QString& name)
{
    const auto parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok())
        throw FormatError(name + QStringLiteral(" must contain valid JSON"));
    if (!parsed.value.isObject())
        throw FormatError(name + QStringLiteral(" must contain a JSON object"));
}

// Called inside the writing transaction, so that an unknown session id raises StateError there,
// before the rows or issues just written can be committed. SQLite counts a matched row as changed
// even if the new time equals the old one, so two calls within the same instant still pass.
void CsvImportRepository::touch(Database& tx, const QString& sessionId)
{
    const auto r = tx.execute(QStringLiteral("UPDATE csv_import_sessions SET updated_at = ? WHERE id = ?"),
                              {now().toIsoString(), sessionId});
    if (r.changes != 1)
        throw StateError(kUnavailable);
}

// All arguments are checked before an id is drawn or anything is inserted. A size of 0 is
// accepted, and the source name is stored trimmed. The session starts in the staging phase with no
// temp path and mapping version 1.
QString CsvImportRepository::createSession(const QString& mappingJson, const QString& sourceName,
                                           std::int64_t sourceSize, const QString& statsJson)
{
    const QString name = TextUtils::trim(sourceName);
    if (name.isEmpty())
        throw ArgumentError(QStringLiteral("sourceName"), QStringLiteral("Must not be blank"));
    if (sourceSize < 0)
        throw RangeError(QStringLiteral("sourceSize"), QStringLiteral("must not be negative"));
    requireJsonObject(mappingJson, QStringLiteral("mappingJson"));
    requireJsonObject(statsJson, QStringLiteral("statsJson"));
    const QString id = _uuid();
    // Read once, so created_at and updated_at of a new session are identical.
    const QString stamp = now().toIsoString();
    executorOr(nullptr).execute(
        QStringLiteral("INSERT INTO csv_import_sessions (id, source_name, source_size, state, mapping_json, "
                       "mapping_version, owned_temp_path, stats_json, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'staging', ?, 1, NULL, ?, ?, ?)"),
        {id, name, qint64(sourceSize), mappingJson, statsJson, stamp, stamp});
    return id;
}

void CsvImportRepository::stageRows(const QList<CsvStagedRowDraft>& rowsIn, const QString& sessionId)
{
    const QList<CsvStagedRowDraft> rows = rowsIn;
    validateRows(rows);
    // An empty batch returns without touching the session, so it neither renews updated_at nor
    // reports an unknown session id.
    if (rows.isEmpty())
        return;
    executorOr(nullptr).transaction([&](Database& tx) {
        writeRows(tx, rows, sessionId);
        touch(tx, sessionId);
    });
}

void CsvImportRepository::addIssues(const QList<CsvImportIssueDraft>& issuesIn, const QString& sessionId)
{
    const QList<CsvImportIssueDraft> issues = validatedIssues(issuesIn);
    if (issues.isEmpty())
        return;
    executorOr(nullptr).transaction([&](Database& tx) {
        writeIssues(tx, issues, sessionId);
        touch(tx, sessionId);
    });
}

// Writes rows and their issues in one transaction with a single touch. Calling stageRows and then
// addIssues would commit twice and could leave rows stored without the issues that explain them.
void CsvImportRepository::stageBatch(const QList<CsvStagedRowDraft>& rowsIn, const QList<CsvImportIssueDraft>& issuesIn,
                                     const QString& sessionId)
{
    const QList<CsvStagedRowDraft> rows = rowsIn;
    validateRows(rows);
    const QList<CsvImportIssueDraft> issues = validatedIssues(issuesIn);
    if (rows.isEmpty() && issues.isEmpty())
        return;
    executorOr(nullptr).transaction([&](Database& tx) {
        // Either list may be empty on its own, for instance a batch holding nothing but file-level
        // issues, so each insert is skipped separately.
        if (!rows.isEmpty())
            writeRows(tx, rows, sessionId);
        if (!issues.isEmpty())
            writeIssues(tx, issues, sessionId);
        touch(tx, sessionId);
    });
}

// Gives nullopt only when the session does not exist; a session with an unreadable cell throws
// instead. Cells are read by position, so the numbers passed to at() must follow the order of the
// SELECT list.
std::optional<CsvImportSessionRecord> CsvImportRepository::loadSession(const QString& sessionId, Database* executor)
{
    const auto rows = executorOr(executor).query(
        QStringLiteral("SELECT id, source_name, source_size, state, mapping_json, mapping_version, owned_temp_path, "
                       "stats_json, created_at, updated_at FROM csv_import_sessions WHERE id = ? LIMIT 1"),
        {sessionId});
    if (rows.isEmpty())
        return std::nullopt;
    const SqlRow& row = rows.first();
    CsvImportSessionRecord r;
    r.id = requireText(row.at(0));
    r.sourceName = requireText(row.at(1));
    r.sourceSize = requireInt(row.at(2));
    // The state is stored as a phase name, and a name that CsvImportPhaseNames does not know makes
    // the row unreadable instead of falling back to a default phase.
    const auto phase = CsvImportPhaseNames::fromName(requireText(row.at(3)));
    if (!phase)
        throw StateError(QStringLiteral("csv_import_row_unreadable"));
    r.state = *phase;
    r.mappingJson = requireText(row.at(4));
    r.mappingVersion = requireInt(row.at(5));
    if (!row.at(6).isNull())
        (void)requireText(row.at(6));
    r.statsJson = requireText(row.at(7));
    requireTimestamp(row.at(8));
    requireTimestamp(row.at(9));
    return r;
}

// Pages by record number rather than by offset: pass the last source_record received to get the
// next page. After a page ending at record 500, the next starts at the first stored record above
// 500, even if numbers are missing between them.
QList<CsvStagedRowRecord> CsvImportRepository::loadRows(const QString& sessionId, int limit,
                                                        std::optional<std::int64_t> afterSourceRecord,
                                                        Database* executor)
{
    const QString base = QStringLiteral("SELECT ") + kRowColumns + QStringLiteral(" FROM csv_import_rows WHERE session_id = ?");
    QList<SqlRow> rows;
    if (afterSourceRecord)
        rows = executorOr(executor).query(base + QStringLiteral(" AND source_record > ? ORDER BY source_record ASC LIMIT ?"),
                                          {sessionId, qint64(*afterSourceRecord), limit});
    else
        rows = executorOr(executor).query(base + QStringLiteral(" ORDER BY source_record ASC LIMIT ?"), {sessionId, limit});
    QList<CsvStagedRowRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.append(CsvStagedRowRecord::fromDatabase(r));
    return out;
}

QList<CsvImportIssueRecord> CsvImportRepository::loadIssuesForSourceRecords(const QString& sessionId,
                                                                            QList<std::int64_t> sourceRecords, int limit,
                                                                            Database* executor)
{
    // Sorting first is what lets unique drop all repeats, since it removes only adjacent equal
    // values: 5, 3, 5 becomes 3, 5 and needs two placeholders.
    std::sort(sourceRecords.begin(), sourceRecords.end());
    sourceRecords.erase(std::unique(sourceRecords.begin(), sourceRecords.end()), sourceRecords.end());
    // With no records asked for, the result is empty, and file-level issues are not returned
    // either.
    if (sourceRecords.isEmpty() || limit < 1)
        return {};
    // Caps the answer at 1000 issues: a limit of 5000 becomes 1000, while 20 stays 20.
    const int bounded = std::clamp(limit, 1, 1000);
    QStringList marks;
    // The session id must come first because the statement refers to it twice as ?1. SQLite
    // numbers each plain ? one above the highest number so far, so for records 3 and 5 the marks
    // become ?2 and ?3 and the closing LIMIT ?4.
    QList<SqlValue> args{sessionId};
    for (const auto n : sourceRecords) {
        marks.append(QStringLiteral("?"));
        args.append(qint64(n));
    }
    args.append(bounded);
    // The file-level issues and those of the records, each found through the session-and-record
    // index, so that only they are sorted.
    const auto rows = executorOr(executor).query(
        QStringLiteral("SELECT ") + kIssueColumns + QStringLiteral(" FROM (SELECT ") + kIssueColumns +
            QStringLiteral(" FROM csv_import_issues WHERE session_id = ?1 AND source_record IS NULL UNION ALL SELECT ") +
            kIssueColumns + QStringLiteral(" FROM csv_import_issues WHERE session_id = ?1 AND source_record IN (") +
            marks.join(QLatin1Char(',')) + QStringLiteral(")) ORDER BY COALESCE(source_record, 0) ASC, id ASC LIMIT ?"),
        args);
    QList<CsvImportIssueRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.append(issueFromRow(r));
    return out;
}

// Takes a transaction by reference instead of opening one, so the decisions take effect together
// with whatever else the caller writes in it.
void CsvImportRepository::updateStagedDecisions(const QList<CsvStagedDecisionDraft>& decisions, Database& transaction,
                                                const QString& sessionId)
{
    // The full list is checked before the first UPDATE, so an invalid decision at the end leaves
    // the earlier ones unwritten too.
    for (const auto& d : decisions) {
        if (d.sourceRecord < 1)
            throw RangeError(QStringLiteral("sourceRecord"), QStringLiteral("must be at least 1"));
        if (TextUtils::trim(d.disposition).isEmpty())
            throw ArgumentError(QStringLiteral("disposition"), QStringLiteral("Must not be blank"));
        requireJsonObject(d.canonicalJson, QStringLiteral("canonicalJson"));
    }
    if (decisions.isEmpty())
        return;
    // One prepared statement run per decision, in list order (so the last decision for a record
    // stays). A multi-row UPDATE ... FROM (VALUES ...) was measured slower: SQLite materialises
    // the list before it joins it.
    static const QString sql = QStringLiteral("UPDATE csv_import_rows SET disposition = ?, canonical_json = ?, "
                                              "matched_patient_id = ?, match_reason = ? WHERE session_id = ? AND "
                                              "source_record = ?");
    // The source hash is not among the updated columns and keeps its staged value. An absent
    // matched patient or reason is written as NULL, which clears what an earlier decision had set.
    for (const auto& d : decisions)
        transaction.execute(sql, {TextUtils::trim(d.disposition), d.canonicalJson, optionalInt(d.matchedPatientId),
                                  optionalText(d.matchReason), sessionId, qint64(d.sourceRecord)});
    touch(transaction, sessionId);
}

// Counts rows, not issues: a row with two warnings and one repair adds 1. The condition matches
// the fourth outcome in loadPreviewSample, and the two must change together, or the count and the
// sample would disagree.
std::int64_t CsvImportRepository::countRepairedRows(const QString& sessionId, Database& transaction)
{
    // The rows that will be imported (or merged into a stored patient) with something changed or
    // left out: a repair, or a value the import refused and did not bring in. Rows held back or
    // folded into another row are counted under those outcomes instead.
    return transaction
        .queryValue(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows r WHERE r.session_id = ?1 "
                                   "AND r.disposition NOT IN ('ambiguous', 'reject', 'rejected', 'merged_duplicate') "
                                   "AND (r.disposition = 'repaired' OR EXISTS (SELECT 1 FROM csv_import_issues i "
                                   "WHERE i.session_id = ?1 AND i.source_record = r.source_record "
                                   "AND i.severity IN ('repair', 'warning')))"),
                    {sessionId})
        .toInteger();
}

// Returns at most five times perOutcome rows: with 3 per outcome, up to 15, merged into one list
// in source order rather than grouped by outcome.
QList<CsvStagedRowRecord> CsvImportRepository::loadPreviewSample(const QString& sessionId, int perOutcome)
{
    // Each outcome's first rows in source order, so that every outcome the plan counts has rows
    // to show however far into the file they lie.
    static const QString kRepairedIssue = QStringLiteral(
        "EXISTS (SELECT 1 FROM csv_import_issues i WHERE i.session_id = ?1 AND i.source_record = r.source_record "
        "AND i.severity IN ('repair', 'warning'))");
    static const QString kHeld = QStringLiteral("('ambiguous', 'reject', 'rejected', 'merged_duplicate')");
    // The five conditions exclude one another, so a row fills a place under one outcome only. The
    // last two split the rows that are not held back: those with a repair or warning, and those
    // without.
    const QStringList outcomes{
        QStringLiteral("r.disposition = 'ambiguous'"),
        QStringLiteral("r.disposition IN ('reject', 'rejected')"),
        QStringLiteral("r.disposition = 'merged_duplicate'"),
        QStringLiteral("r.disposition NOT IN ") + kHeld + QStringLiteral(" AND (r.disposition = 'repaired' OR ") +
            kRepairedIssue + u')',
        QStringLiteral("r.disposition NOT IN ") + kHeld + QStringLiteral(" AND r.disposition <> 'repaired' AND NOT ") +
            kRepairedIssue,
    };
    QStringList parts;
    // The outer SELECT * FROM (...) is required because SQLite does not accept ORDER BY and LIMIT
    // on the single parts of a UNION ALL. All parts reuse ?1 and ?2, so two arguments serve the
    // whole statement.
    for (const QString& where : outcomes)
        parts.append(QStringLiteral("SELECT * FROM (SELECT r.source_record FROM csv_import_rows r WHERE r.session_id = ?1 AND ")
                     + where + QStringLiteral(" ORDER BY r.source_record LIMIT ?2)"));
    const auto rows = executorOr(nullptr).query(
        QStringLiteral("SELECT ") + kRowColumns +
            QStringLiteral(" FROM csv_import_rows WHERE session_id = ?1 AND source_record IN (") + parts.join(QStringLiteral(" UNION ALL ")) +
            QStringLiteral(") ORDER BY source_record ASC"),
        {sessionId, perOutcome});
    QList<CsvStagedRowRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.append(CsvStagedRowRecord::fromDatabase(r));
    return out;
}

// Pages through the rows held back, at most 250 at a time; rows folded into another one are left
// out. Start with 0, as record numbers begin at 1, then pass the last source_record received,
// until an empty list comes back.
QList<CsvStagedRowRecord> CsvImportRepository::loadRowsForDispositions(const QString& sessionId,
                                                                       std::int64_t afterSourceRecord)
{
    const auto rows = executorOr(nullptr).query(
        QStringLiteral("SELECT ") + kRowColumns +
            QStringLiteral(" FROM csv_import_rows WHERE session_id = ? AND disposition IN ('ambiguous', 'reject', "
                           "'rejected') AND source_record > ? ORDER BY source_record ASC LIMIT 250"),
        {sessionId, qint64(afterSourceRecord)});
    QList<CsvStagedRowRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.append(CsvStagedRowRecord::fromDatabase(r));
    return out;
}

// Without statsJson the stored statistics stay as they are. The phase is written without comparing
// it to the stored one, so a caller that depends on a certain starting phase must check it first,
// in the same transaction.
void CsvImportRepository::updateSessionState(const QString& sessionId, CsvImportPhase phase,
                                             const std::optional<QString>& statsJson, std::optional<Instant> nowUtc,
                                             Database* executor)
{
    if (statsJson)
        requireJsonObject(*statsJson, QStringLiteral("statsJson"));
    // A caller may supply the time, for example to give several writes the same stamp; otherwise
    // the repository's clock is read.
    const QString stamp = (nowUtc ? *nowUtc : now()).toIsoString();
    SqlResult r;
    if (statsJson)
        r = executorOr(executor).execute(
            QStringLiteral("UPDATE csv_import_sessions SET state = ?, updated_at = ?, stats_json = ? WHERE id = ?"),
            {CsvImportPhaseNames::name(phase), stamp, *statsJson, sessionId});
    else
        r = executorOr(executor).execute(QStringLiteral("UPDATE csv_import_sessions SET state = ?, updated_at = ? WHERE id = ?"),
                                         {CsvImportPhaseNames::name(phase), stamp, sessionId});
    // The id selects the session, so any count other than 1 means that it is gone and the new
    // phase was not recorded.
    if (r.changes != 1)
        throw StateError(kUnavailable);
}

// Deletes the rows and issues along with their session in one transaction, so none of them stay
// behind without it. An unknown id deletes nothing and raises no error, unlike the updates above.
void CsvImportRepository::discardSession(const QString& sessionId, Database* executor)
{
    executorOr(executor).transaction([&](Database& tx) {
        tx.execute(QStringLiteral("DELETE FROM csv_import_rows WHERE session_id = ?"), {sessionId});
        tx.execute(QStringLiteral("DELETE FROM csv_import_issues WHERE session_id = ?"), {sessionId});
        tx.execute(QStringLiteral("DELETE FROM csv_import_sessions WHERE id = ?"), {sessionId});
    });
}

// Discards sessions not updated for kStaleAfterSeconds and returns their recorded temp paths. No
// file is deleted here; that is left to the caller, who gets the paths once the transaction has
// ended.
QStringList CsvImportRepository::removeStaleSessions(const QSet<QString>& activeIds, Instant nowValue)
{
    // Compared with updated_at as text, which works because both sides come from toIsoString and
    // such stamps sort in time order. The comparison is strict, so a session updated exactly at
    // the cutoff stays.
    const QString cutoff = nowValue.plusSeconds(-kStaleAfterSeconds).toIsoString();
    QStringList paths;
    executorOr(nullptr).transaction([&](Database& tx) {
        const auto rows = tx.query(QStringLiteral("SELECT id, owned_temp_path FROM csv_import_sessions WHERE updated_at < ? "
                                                  "ORDER BY updated_at ASC, id ASC"),
                                   {cutoff});
        for (const auto& row : rows) {
            const QString id = row.at(0).toText();
            // An active session is kept however old its updated_at is, and its path is not
            // returned, so the caller does not remove a file still in use.
            if (activeIds.contains(id))
                continue;
            const QString path = row.at(1).toText();
            if (!path.isEmpty())
                paths.append(path);
            // Must follow the reading of the path, which is lost with the session row. Passing &tx
            // keeps the deletion on the executor of this sweep.
            discardSession(id, &tx);
        }
    });
    return paths;
}
