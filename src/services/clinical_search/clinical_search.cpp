#include "services/clinical_search/clinical_search.h"

#include "services/clinical_search/clinical_search_ranker.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "storage/sql_error.h"
#include "storage/sql_multi_row.h"
#include "utils/clinic_form_utils.h"
#include "utils/value_text.h"

#include <QHash>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

const QString kCanonicalPayloadTable = QStringLiteral("clinical_resources");

const QString kTrigramTable = QStringLiteral(
    "CREATE VIRTUAL TABLE clinical_search USING fts5(haystack, content='clinical_search_index', "
    "content_rowid='rowid', tokenize='trigram')");
const QString kWordPrefixTable = QStringLiteral(
    "CREATE VIRTUAL TABLE clinical_search USING fts5(haystack, content='clinical_search_index', "
    "content_rowid='rowid', tokenize='unicode61', prefix='2 3 4')");

// The triggers that mirror clinical_search_index into the FTS table and into the table of
// entry lengths the ranking walks (see ClinicalSearchRanker).
const QStringList kMirrorTriggers = {
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS clinical_search_ai AFTER INSERT ON clinical_search_index BEGIN "
                   "INSERT INTO clinical_search(rowid, haystack) VALUES (new.rowid, new.haystack); END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS clinical_search_ad AFTER DELETE ON clinical_search_index BEGIN "
                   "INSERT INTO clinical_search(clinical_search, rowid, haystack) VALUES ('delete', old.rowid, old.haystack); END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS clinical_search_au AFTER UPDATE ON clinical_search_index BEGIN "
                   "INSERT INTO clinical_search(clinical_search, rowid, haystack) VALUES ('delete', old.rowid, old.haystack); "
                   "INSERT INTO clinical_search(rowid, haystack) VALUES (new.rowid, new.haystack); END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS clinical_search_length_ai AFTER INSERT ON clinical_search_index BEGIN "
                   "INSERT OR REPLACE INTO clinical_search_length (entry, tokens) "
                   "VALUES (new.rowid, max(length(CAST(new.haystack AS TEXT)) - 2, 0)); END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS clinical_search_length_ad AFTER DELETE ON clinical_search_index BEGIN "
                   "DELETE FROM clinical_search_length WHERE entry = old.rowid; END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS clinical_search_length_au AFTER UPDATE ON clinical_search_index BEGIN "
                   "DELETE FROM clinical_search_length WHERE entry = old.rowid; "
                   "INSERT OR REPLACE INTO clinical_search_length (entry, tokens) "
                   "VALUES (new.rowid, max(length(CAST(new.haystack AS TEXT)) - 2, 0)); END"),
};
const char* const kMirrorTriggerNames[] = {"clinical_search_ai",        "clinical_search_ad",        "clinical_search_au",
                                           "clinical_search_length_ai", "clinical_search_length_ad", "clinical_search_length_au"};

const QString kHitColumns = QStringLiteral("s.entity_type, s.entity_id, s.patient_id, s.title, s.subtitle, s.occurred_at");

const QList<ClinicalSearchEntity> kAllKinds = {ClinicalSearchEntity::patient, ClinicalSearchEntity::bill,
                                               ClinicalSearchEntity::appointment, ClinicalSearchEntity::document,
                                               ClinicalSearchEntity::message};

// The stored national identifier as the clinic keeps it (its last four digits), or empty when
// it is absent or not of a shape the reduction accepts.
QString reducedNationalId(const SyncStoredValue& value)
{
    if (value.isBlob())
        return QString();
    try {
        return ClinicFormUtils::normalizeStoredNationalId(value.json()).value_or(QString());
    } catch (const FormatError&) {
        return QString();
    }
}

// "?, ?, ?" for the kinds, in the enumeration's order, with their wire names appended to args.
QString kindPlaceholders(const QList<ClinicalSearchEntity>& kinds, QList<SqlValue>& args)
{
    QStringList marks;
    for (auto kind : kinds) {
        marks.append(QStringLiteral("?"));
        args.append(ClinicalSearchEntityWire::wireName(kind));
    }
    return marks.join(QStringLiteral(", "));
}

QList<ClinicalSearchEntity> orderedKinds(const QSet<ClinicalSearchEntity>& kinds)
{
    QList<ClinicalSearchEntity> out;
    for (auto kind : kAllKinds)
        if (kinds.contains(kind))
            out.append(kind);
    return out;
}

ClinicalSearchHit hitFrom(const SqlRow& row, ClinicalSearchEntity unknownKind)
{
    ClinicalSearchHit hit;
    hit.entity = ClinicalSearchEntityWire::fromWire(row.at(0).toText()).value_or(unknownKind);
    hit.entityId = row.at(1).toText();
    hit.patientId = row.at(2).toText();
    hit.title = row.at(3).toText();
    hit.subtitle = row.at(4).toText();
    hit.occurredAt = row.at(5).toText();
    return hit;
}

// What the search keeps about a connection between queries: whether its FTS table tokenizes
// by trigrams, as read under one schema cookie. Read again whenever the cookie moves (the schema
// changed, here or in another connection) and kept only when read outside a transaction, so a
// schema change rolled back can never leave its answer behind. Each entry is tied to its
// connection by a function registered on it, whose destructor drops the entry when the
// connection closes: a connection opened later at the same address starts with nothing kept.
struct ConnectionFacts {
    sqlite3* handle = nullptr;
    std::int64_t schemaVersion = -1;
    bool substring = false;
};

std::mutex gFactsMutex;
std::unordered_map<sqlite3*, ConnectionFacts*> gFacts;

constexpr const char* kFactsFunction = "halvyra_search_facts";

void noFacts(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

void dropFacts(void* p)
{
    auto* facts = static_cast<ConnectionFacts*>(p);
    {
        std::lock_guard lock(gFactsMutex);
        const auto it = gFacts.find(facts->handle);
        if (it != gFacts.end() && it->second == facts)
            gFacts.erase(it);
    }
    delete facts;
}

std::int64_t schemaVersion(Database& db)
{
    return db.queryValue(QStringLiteral("PRAGMA schema_version")).toInteger(-1);
}

bool readSubstringCapable(Database& db)
{
    const auto rows = db.query(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?"),
                               {QStringLiteral("clinical_search")});
    return !rows.isEmpty() && rows.first().at(0).toText().contains(QStringLiteral("trigram"));
}

// On the worker. committed: no transaction of the caller is open, so what is read is the file's.
bool substringCapable(Database& db, bool committed)
{
    sqlite3* handle = db.handle();
    if (!handle)
        return readSubstringCapable(db);  // reports the closed database
    const std::int64_t version = schemaVersion(db);
    {
        std::lock_guard lock(gFactsMutex);
        const auto it = gFacts.find(handle);
        if (it != gFacts.end() && it->second->schemaVersion == version)
            return it->second->substring;
    }
    const bool substring = readSubstringCapable(db);
    if (!committed || version < 0)
        return substring;
    std::unique_lock lock(gFactsMutex);
    const auto it = gFacts.find(handle);
    if (it != gFacts.end()) {
        it->second->schemaVersion = version;
        it->second->substring = substring;
        return substring;
    }
    lock.unlock();
    auto* facts = new ConnectionFacts{handle, version, substring};
    // Registration fails only for want of memory; the destructor then frees the entry and the
    // next query reads the schema again.
    if (sqlite3_create_function_v2(handle, kFactsFunction, 0, SQLITE_UTF8, facts, &noFacts, nullptr, nullptr, &dropFacts)
        == SQLITE_OK) {
        lock.lock();
        gFacts[handle] = facts;
    }
    return substring;
}

// A read transaction around the statements of one query, when the caller has none open: each
// statement in autocommit would take and drop the file's lock and check the file again.
struct ReadTransaction {
    sqlite3* handle = nullptr;
    explicit ReadTransaction(sqlite3* db)
    {
        if (db && sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK)
            handle = db;
    }
    ~ReadTransaction()
    {
        if (handle && !sqlite3_get_autocommit(handle))
            sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
};

// "?, ?, ..." for n values, rounded up to a power of two (at least 64), so that the statement
// reading the page's hits is one of a few kept prepared; the places past n are bound to NULL,
// which no rowid equals.
int candidateSlots(std::size_t n)
{
    int slots = 64;
    while (std::size_t(slots) < n)
        slots *= 2;
    return slots;
}

// The hits of the given index rows, in the given order (at most 64 rows: one statement, kept
// prepared), read as the one-pass query reads them. None when a row is missing.
std::optional<QList<ClinicalSearchHit>> pageHits(Database& db, const std::vector<std::int64_t>& rowids)
{
    if (rowids.empty())
        return QList<ClinicalSearchHit>();
    const int slots = candidateSlots(rowids.size());
    QList<SqlValue> ids;
    ids.reserve(slots);
    for (const std::int64_t rowid : rowids)
        ids.append(qint64(rowid));
    while (ids.size() < slots)
        ids.append(SqlValue());
    QString marks = QStringLiteral("?");
    for (int i = 1; i < slots; ++i)
        marks += QStringLiteral(", ?");
    QHash<qint64, ClinicalSearchHit> hitOf;
    hitOf.reserve(qsizetype(rowids.size()));
    for (const auto& row : db.query(QStringLiteral("SELECT ") + kHitColumns
                                        + QStringLiteral(", s.rowid FROM clinical_search_index s WHERE s.rowid IN (")
                                        + marks + u')',
                                    ids))
        hitOf.insert(row.at(6).toInteger(), hitFrom(row, ClinicalSearchEntity::patient));
    if (std::size_t(hitOf.size()) != rowids.size())
        return std::nullopt;
    QList<ClinicalSearchHit> hits;
    hits.reserve(qsizetype(rowids.size()));
    for (const std::int64_t rowid : rowids)
        hits.append(hitOf.value(rowid));
    return hits;
}

// The ranked query in two passes, for a query without kind filter or short fragments: the
// full-text table alone gives the number of matches and the rank of every match that can be
// among the first hits (ClinicalSearchRanker; no row of the index table is read), then the time
// of each row that can be among the first hits (the best ranks, and every row tied with the
// last of them) is read, the rows are ordered as SQLite orders the one-pass query (rank, newest
// first, then the full-text table's order), and the hit columns are read for the page alone.
// None (the caller runs the one-pass query) when the ranker cannot vouch for its ranks, the ties
// are too many to read at once or an index row is missing.
std::optional<ClinicalSearchResults> rankedFromIndexFirst(Database& db, const QString& match, bool substring)
{
    using Ranked = ClinicalSearchRanker::Ranked;
    std::optional<ClinicalSearchRanker::Outcome> outcome;
    try {
        const std::string text = match.toStdString();
        outcome = db.worker().run([&]() -> std::optional<ClinicalSearchRanker::Outcome> {
            sqlite3* handle = db.handle();
            if (!handle)
                return std::nullopt;
            return ClinicalSearchRanker::rank(handle, text, std::size_t(ClinicalSearch::maxHits), substring);
        });
    } catch (const std::runtime_error&) {
        return std::nullopt;  // the one-pass query reports what is wrong
    }
    if (!outcome)
        return std::nullopt;
    std::vector<Ranked> ranked = std::move(outcome->best);
    ClinicalSearchResults results;
    results.total = outcome->total;
    if (ranked.empty())
        return results;
    const auto limit = std::size_t(ClinicalSearch::maxHits);
    if (ranked.size() > limit) {
        std::nth_element(ranked.begin(), ranked.begin() + (limit - 1), ranked.end(),
                         [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
        const double boundary = ranked[limit - 1].rank;
        ranked.erase(std::remove_if(ranked.begin(), ranked.end(), [boundary](const Ranked& r) { return r.rank > boundary; }),
                     ranked.end());
    }
    constexpr std::size_t kMaxCandidates = 2000;
    if (ranked.size() > kMaxCandidates)
        return std::nullopt;
    // The order of the one-pass query, read as SQLite answers it: rank, then the later time
    // first (text compared byte for byte, a missing time last), then the order the full-text
    // table holds its rows in (rowid), which is the order SQLite's sort keeps among equals.
    // Only the time is read for every candidate; the hit columns only for the page.
    struct Candidate {
        double rank;
        std::int64_t rowid;
        std::string occurredAt;
        bool occurredNull;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(ranked.size());
    {
        sqlite3* handle = db.handle();
        sqlite3_stmt* stmt = nullptr;
        if (!handle
            || sqlite3_prepare_v2(handle, "SELECT occurred_at FROM clinical_search_index WHERE rowid = ?1", -1, &stmt, nullptr)
                   != SQLITE_OK)
            return std::nullopt;
        struct Finalize {
            sqlite3_stmt* stmt;
            ~Finalize() { sqlite3_finalize(stmt); }
        } finalize{stmt};
        std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rowid < b.rowid; });
        for (const auto& r : ranked) {
            sqlite3_reset(stmt);
            sqlite3_bind_int64(stmt, 1, r.rowid);
            if (sqlite3_step(stmt) != SQLITE_ROW)
                return std::nullopt;  // an index row missing, or a failure the one-pass query reports
            const int type = sqlite3_column_type(stmt, 0);
            if (type == SQLITE_NULL) {
                candidates.push_back({r.rank, r.rowid, std::string(), true});
            } else if (type == SQLITE_TEXT) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                candidates.push_back({r.rank, r.rowid, std::string(text, std::size_t(sqlite3_column_bytes(stmt, 0))), false});
            } else {
                return std::nullopt;  // a time stored as a number or bytes: SQLite orders those itself
            }
        }
    }
    const std::size_t page = std::min(limit, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(page), candidates.end(),
                      [](const Candidate& a, const Candidate& b) {
                          if (a.rank != b.rank)
                              return a.rank < b.rank;
                          if (a.occurredNull != b.occurredNull)
                              return b.occurredNull;
                          if (const int c = a.occurredAt.compare(b.occurredAt))
                              return c > 0;
                          return a.rowid < b.rowid;
                      });
    std::vector<std::int64_t> rowids;
    rowids.reserve(page);
    for (std::size_t i = 0; i < page; ++i)
        rowids.push_back(candidates[i].rowid);
    auto hits = pageHits(db, rowids);
    if (!hits)
        return std::nullopt;
    results.hits = std::move(*hits);
    return results;
}

}  // namespace

QString ClinicalSearch::storedText(const SyncStoredValue& value)
{
    if (const QByteArray* bytes = value.blobPtr()) {
        JsonArray list;
        list.reserve(bytes->size());
        for (char b : *bytes)
            list.append(JsonValue(int(uchar(b))));
        return ValueText::of(JsonValue(std::move(list)));
    }
    return ValueText::of(value.json());
}

const QList<ClinicalSearchSource>& ClinicalSearch::sources()
{
    static const QList<ClinicalSearchSource> list = [] {
        QList<ClinicalSearchSource> out;
        ClinicalSearchSource bills;
        bills.key = QStringLiteral("bills");
        bills.table = QStringLiteral("bills");
        bills.kind = ClinicalSearchEntity::bill;
        bills.patientColumn = QStringLiteral("patientId");
        bills.titleColumn = QStringLiteral("patientName");
        bills.subtitleColumn = QStringLiteral("description");
        bills.occurredAtColumn = QStringLiteral("date");
        bills.haystackColumns = {QStringLiteral("patientName"),      QStringLiteral("patientPhone"),
                                 QStringLiteral("description"),      QStringLiteral("invoiceNo"),
                                 QStringLiteral("transactionId"),    QStringLiteral("consultingDoctor"),
                                 QStringLiteral("referredBy"),       QStringLiteral("status"),
                                 QStringLiteral("paymentMode"),      QStringLiteral("services"),
                                 QStringLiteral("amount")};
        out.append(bills);

        ClinicalSearchSource appointments;
        appointments.key = QStringLiteral("appointments");
        appointments.table = QStringLiteral("appointments");
        appointments.kind = ClinicalSearchEntity::appointment;
        appointments.patientColumn = QStringLiteral("patient_id");
        appointments.titleColumn = QStringLiteral("patient_name");
        appointments.subtitleColumn = QStringLiteral("note_assessment");
        appointments.subtitleFallbackColumn = QStringLiteral("notes");
        appointments.occurredAtColumn = QStringLiteral("appointment_date");
        appointments.haystackColumns = {QStringLiteral("patient_name"),    QStringLiteral("patient_mobile"),
                                        QStringLiteral("notes"),           QStringLiteral("appointment_date"),
                                        QStringLiteral("note_subjective"), QStringLiteral("note_objective"),
                                        QStringLiteral("note_assessment"), QStringLiteral("note_plan")};
        out.append(appointments);

        ClinicalSearchSource documents;
        documents.key = QStringLiteral("documents");
        documents.table = QStringLiteral("local_documents");
        documents.kind = ClinicalSearchEntity::document;
        documents.patientColumn = QStringLiteral("patient_id");
        documents.titleColumn = QStringLiteral("file_name");
        documents.subtitleColumn = QStringLiteral("doc_type");
        documents.occurredAtColumn = QStringLiteral("created_at");
        documents.haystackColumns = {QStringLiteral("file_name"), QStringLiteral("doc_type"), QStringLiteral("search_tags"),
                                     QStringLiteral("file_content")};
        out.append(documents);

        ClinicalSearchSource messages;
        messages.key = QStringLiteral("messages");
        messages.table = QStringLiteral("message_logs");
        messages.kind = ClinicalSearchEntity::message;
        messages.patientColumn = QStringLiteral("target_id");
        messages.titleColumn = QStringLiteral("message_type");
        messages.subtitleColumn = QStringLiteral("message_text");
        messages.occurredAtColumn = QStringLiteral("sent_at");
        messages.haystackColumns = {QStringLiteral("message_type"), QStringLiteral("message_text"), QStringLiteral("status")};
        out.append(messages);
        return out;
    }();
    return list;
}

void ClinicalSearch::validateCanonicalPayloadExclusion(const QList<ClinicalSearchSource>& list)
{
    for (const auto& source : list)
        if (source.table == kCanonicalPayloadTable)
            throw StateError(QStringLiteral("Raw canonical payload table ") + source.table
                             + QStringLiteral(" cannot feed broad search."));
}

void ClinicalSearch::install(Database& tx)
{
    validateCanonicalPayloadExclusion(sources());
    tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS clinical_search_state (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')"));
    tx.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS clinical_search_index (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
        "patient_id TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', subtitle TEXT NOT NULL DEFAULT '', "
        "occurred_at TEXT NOT NULL DEFAULT '', haystack TEXT NOT NULL DEFAULT '', PRIMARY KEY (entity_type, entity_id))"));
    tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS clinical_search_index_by_patient ON clinical_search_index(patient_id)"));
    tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS clinical_search_length (entry INTEGER PRIMARY KEY, tokens INTEGER NOT NULL)"));
    tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS clinical_search_length_by_tokens ON clinical_search_length(tokens)"));

    const auto existing = tx.query(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?"),
                                   {QStringLiteral("clinical_search")});
    if (existing.isEmpty()) {
        try {
            // In a savepoint of its own, so that a refused tokenizer leaves nothing half made.
            tx.savepoint([](Database& sp) { sp.execute(kTrigramTable); });
        } catch (const SqlError& error) {
            HV_DEBUG("[Search] ", QStringLiteral("trigram tokenizer unavailable (") + error.message()
                                      + QStringLiteral("); falling back to word-prefix matching."));
            tx.execute(kWordPrefixTable);
        }
    }

    for (const auto& statement : kMirrorTriggers)
        tx.execute(statement);

    for (const auto& source : sources())
        for (const auto& statement : source.triggerStatements())
            tx.execute(statement);
}

namespace {

const QString kProjectUpsertInto = QStringLiteral(
    "INSERT INTO clinical_search_index (entity_type, entity_id, patient_id, title, subtitle, occurred_at, haystack) ");
const QString kProjectUpsertHead = kProjectUpsertInto + QStringLiteral("VALUES ");
const QString kProjectUpsertTail = QStringLiteral(
    " ON CONFLICT(entity_type, entity_id) DO UPDATE SET "
    "patient_id = excluded.patient_id, title = excluded.title, subtitle = excluded.subtitle, "
    "occurred_at = excluded.occurred_at, haystack = excluded.haystack");
const QString kProjectDelete =
    QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = 'patient' AND entity_id = ?");

// The index row of a live patient (entity id, patient id, title, subtitle, time, haystack), or
// none for a soft-deleted one.
std::optional<QList<SqlValue>> patientIndexRow(const QString& clinicalText, const QString& patientId,
                                               const SyncStoredRow& patient)
{
    if (!ClinicalSearch::storedText(patient.value(QStringLiteral("deleted_at"))).isEmpty())
        return std::nullopt;
    const QString patientName = ClinicalSearch::storedText(patient.value(QStringLiteral("patient_name")));
    const QString mobile = ClinicalSearch::storedText(patient.value(QStringLiteral("mobile_number")));
    const SyncStoredValue& updatedAt = patient.value(QStringLiteral("updated_at"));
    const QString occurredAt = ClinicalSearch::storedText(updatedAt.isNull() ? patient.value(QStringLiteral("created_at")) : updatedAt);

    const QStringList values = {patientName,
                                mobile,
                                patientId,
                                ClinicalSearch::storedText(patient.value(QStringLiteral("contact_number"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("secondary_mobile"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("locality"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("city"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("pincode"))),
                                reducedNationalId(patient.value(QStringLiteral("national_id"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("blood_group"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("gender"))),
                                ClinicalSearch::storedText(patient.value(QStringLiteral("date_of_birth"))),
                                clinicalText};
    QStringList kept;
    for (const auto& value : values)
        if (!TextUtils::trim(value).isEmpty())
            kept.append(value);
    return QList<SqlValue>{patientId, patientId, patientName, mobile, occurredAt, kept.join(QStringLiteral(" | "))};
}

}  // namespace

void ClinicalSearch::projectPatient(Database& tx, const QString& clinicalText, const QString& patientId,
                                    const SyncStoredRow& patient, SqlBatch* batch)
{
    QString sql;
    QList<SqlValue> args;
    if (auto row = patientIndexRow(clinicalText, patientId, patient)) {
        sql = kProjectUpsertHead + QStringLiteral("('patient', ?, ?, ?, ?, ?, ?)") + kProjectUpsertTail;
        args = std::move(*row);
    } else {
        sql = kProjectDelete;
        args = {patientId};
    }
    if (batch)
        batch->execute(sql, args);
    else
        tx.execute(sql, args);
}

void ClinicalSearch::projectPatients(Database& tx, const QList<PatientProjection>& patients)
{
    static const SqlMultiRow upsert(kProjectUpsertInto, 7, kProjectUpsertTail);
    constexpr int kChunk = 250;
    const SqlValue patientKind(QStringLiteral("patient"));
    QList<SqlValue> args;
    int rows = 0;
    const auto flush = [&] {
        if (rows == 0)
            return;
        upsert.run(tx, args);
        args.clear();
        rows = 0;
    };
    for (const auto& p : patients) {
        if (auto row = patientIndexRow(p.clinicalText, p.patientId, p.patient)) {
            args.append(patientKind);
            args.append(*row);
            if (++rows == kChunk)
                flush();
        } else {
            flush();  // the statements keep their order
            tx.execute(kProjectDelete, {p.patientId});
        }
    }
    flush();
}

bool ClinicalSearch::projectionIsCurrent(Database& tx)
{
    const auto rows = tx.query(QStringLiteral("SELECT value FROM clinical_search_state WHERE key = ?"),
                               {QStringLiteral("projection_version")});
    if (rows.isEmpty())
        return false;
    const SqlValue& value = rows.first().at(0);
    if (value.type() == SqlValue::Type::Integer)
        return value.integer() == projectionVersion;
    return ValueText::parseInteger(value.toText()) == std::optional<std::int64_t>(projectionVersion);
}

void ClinicalSearch::markProjectionCurrent(Database& tx)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO clinical_search_state (key, value) VALUES (?, ?)"),
               {QStringLiteral("projection_version"), QString::number(projectionVersion)});
}

void ClinicalSearch::invalidateProjection(Database& db)
{
    // Without the state table there is no projection to call current.
    if (!db.tableExists(QStringLiteral("clinical_search_state")))
        return;
    db.execute(QStringLiteral("DELETE FROM clinical_search_state WHERE key = ?"), {QStringLiteral("projection_version")});
}

void ClinicalSearch::rebuildTriggerOwned(Database& tx) { rebuildIndex(tx, {}); }

void ClinicalSearch::rebuildIndex(Database& tx, const std::function<void(Database&)>& repopulateOthers)
{
    // Row by row, the mirror triggers would index and unindex every entry, and the journal of
    // each statement would hold every FTS page it rewrote. Inside the one transaction the
    // entries are rewritten without them, then the FTS table is rebuilt once from its content:
    // the same index, in a fraction of the time and with flat memory.
    for (const char* name : kMirrorTriggerNames)
        tx.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + QLatin1String(name));
    for (const auto& source : sources()) {
        tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = ?"),
                   {ClinicalSearchEntityWire::wireName(source.kind)});
        tx.execute(source.backfill());
    }
    if (repopulateOthers)
        repopulateOthers(tx);
    tx.execute(QStringLiteral("DELETE FROM clinical_search_length"));
    tx.execute(QStringLiteral("INSERT INTO clinical_search_length (entry, tokens) "
                              "SELECT rowid, max(length(CAST(haystack AS TEXT)) - 2, 0) FROM clinical_search_index"));
    for (const auto& statement : kMirrorTriggers)
        tx.execute(statement);
    tx.execute(QStringLiteral("INSERT INTO clinical_search(clinical_search) VALUES ('rebuild')"));
}

bool ClinicalSearch::isSubstringCapable(Database& db) { return readSubstringCapable(db); }

QStringList ClinicalSearch::tokenize(const QString& trimmedText)
{
    QStringList tokens;
    qsizetype start = -1;
    auto flush = [&](qsizetype end) {
        if (start < 0)
            return;
        QString piece = trimmedText.mid(start, end - start);
        piece.remove(QLatin1Char('"'));
        piece = TextUtils::trim(piece);
        if (!piece.isEmpty())
            tokens.append(piece);
        start = -1;
    };
    for (qsizetype i = 0; i < trimmedText.size(); ++i) {
        if (TextUtils::isTrimmable(trimmedText.at(i).unicode()))
            flush(i);
        else if (start < 0)
            start = i;
    }
    flush(trimmedText.size());
    return tokens;
}

QString ClinicalSearch::matchExpression(const QStringList& tokens, bool substringCapable)
{
    QStringList terms;
    for (const auto& token : tokens)
        terms.append(QLatin1Char('"') + token + QLatin1Char('"') + (substringCapable ? QString() : QStringLiteral("*")));
    return terms.join(QStringLiteral(" AND "));
}

QString ClinicalSearch::escapeLike(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    out.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return out;
}

namespace {

// The one-pass query's answer from one scan of its matches, where the hits and their count
// took a scan each: every match counted, and the page kept as SQLite's sort keeps it (rank,
// then the later time first with a missing time last, then the order the scan met the rows in,
// which is the order SQLite's sort keeps among equals); the hit columns are read for the page
// alone. None (the caller runs the two statements, which report any failure) when a statement
// fails or a time is stored as a number or bytes.
std::optional<ClinicalSearchResults> scannedOnce(Database& db, const QString& from, const QString& where,
                                                 const QList<SqlValue>& args, bool ranked)
{
    sqlite3* handle = db.handle();
    if (!handle)
        return std::nullopt;
    const QByteArray sql = (QStringLiteral("SELECT s.rowid, s.occurred_at")
                            + (ranked ? QStringLiteral(", bm25(clinical_search)") : QString()) + from + where)
                               .toUtf8();
    sqlite3_stmt* stmt = nullptr;
    const int prepared = sqlite3_prepare_v2(handle, sql.constData(), int(sql.size()), &stmt, nullptr);
    struct Finalize {
        sqlite3_stmt* stmt;
        ~Finalize() { sqlite3_finalize(stmt); }
    } finalize{stmt};
    if (prepared != SQLITE_OK || !stmt)
        return std::nullopt;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i).type() != SqlValue::Type::Text)
            return std::nullopt;
        const QByteArray text = args.at(i).toText().toUtf8();
        sqlite3_bind_text(stmt, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    struct Key {
        double rank;
        bool occurredNull;
        std::string_view occurredAt;
        std::int64_t seen;
    };
    const auto before = [](const Key& a, const Key& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (a.occurredNull != b.occurredNull)
            return b.occurredNull;
        if (const int c = a.occurredAt.compare(b.occurredAt))
            return c > 0;
        return a.seen < b.seen;
    };
    struct Kept {
        double rank;
        bool occurredNull;
        std::string occurredAt;
        std::int64_t seen;
        std::int64_t rowid;
        Key key() const { return {rank, occurredNull, occurredAt, seen}; }
    };
    const auto keptBefore = [&](const Kept& a, const Kept& b) { return before(a.key(), b.key()); };
    const auto limit = std::size_t(ClinicalSearch::maxHits);
    std::vector<Kept> kept;  // a heap with the last of the page on top
    kept.reserve(limit);
    std::int64_t seen = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int type = sqlite3_column_type(stmt, 1);
        if (type != SQLITE_TEXT && type != SQLITE_NULL)
            return std::nullopt;
        const Key key{ranked ? sqlite3_column_double(stmt, 2) : 0.0, type == SQLITE_NULL,
                      type == SQLITE_NULL ? std::string_view()
                                          : std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                                                             std::size_t(sqlite3_column_bytes(stmt, 1))),
                      seen++};
        if (kept.size() == limit) {
            if (!before(key, kept.front().key()))
                continue;
            std::pop_heap(kept.begin(), kept.end(), keptBefore);
            kept.pop_back();
        }
        kept.push_back({key.rank, key.occurredNull, std::string(key.occurredAt), key.seen, sqlite3_column_int64(stmt, 0)});
        std::push_heap(kept.begin(), kept.end(), keptBefore);
    }
    if (rc != SQLITE_DONE)
        return std::nullopt;
    std::sort_heap(kept.begin(), kept.end(), keptBefore);
    std::vector<std::int64_t> rowids;
    rowids.reserve(kept.size());
    for (const auto& k : kept)
        rowids.push_back(k.rowid);
    auto hits = pageHits(db, rowids);
    if (!hits)
        return std::nullopt;
    ClinicalSearchResults results;
    results.hits = std::move(*hits);
    results.total = seen;
    return results;
}

ClinicalSearchResults runQuery(Database& db, const QString& trimmed, const QSet<ClinicalSearchEntity>& kinds,
                               bool substring)
{
    QList<SqlValue> kindArgs;
    QString kindFilter;
    if (!kinds.isEmpty())
        kindFilter = QStringLiteral(" AND s.entity_type IN (") + kindPlaceholders(orderedKinds(kinds), kindArgs)
                     + QLatin1Char(')');

    QStringList matchTokens;
    QStringList shortPatterns;
    for (const auto& token : ClinicalSearch::tokenize(trimmed)) {
        if (substring && token.size() < 3)
            shortPatterns.append(QLatin1Char('%') + ClinicalSearch::escapeLike(token) + QLatin1Char('%'));
        else
            matchTokens.append(token);
    }

    if (!matchTokens.isEmpty() && kindFilter.isEmpty() && shortPatterns.isEmpty())
        if (auto results = rankedFromIndexFirst(db, ClinicalSearch::matchExpression(matchTokens, substring), substring))
            return *results;

    QString from;
    QString where;
    QString order;
    QList<SqlValue> args;
    if (!matchTokens.isEmpty()) {
        from = QStringLiteral(" FROM clinical_search f JOIN clinical_search_index s ON s.rowid = f.rowid");
        where = QStringLiteral(" WHERE clinical_search MATCH ?") + kindFilter;
        args.append(ClinicalSearch::matchExpression(matchTokens, substring));
        args.append(kindArgs);
        for (const auto& pattern : shortPatterns) {
            where += QStringLiteral(" AND s.haystack LIKE ? ESCAPE '\\'");
            args.append(pattern);
        }
        order = QStringLiteral(" ORDER BY bm25(clinical_search), s.occurred_at DESC LIMIT ?");
    } else {
        from = QStringLiteral(" FROM clinical_search_index s");
        where = QStringLiteral(" WHERE s.haystack LIKE ? ESCAPE '\\'") + kindFilter;
        args.append(QLatin1Char('%') + ClinicalSearch::escapeLike(trimmed) + QLatin1Char('%'));
        args.append(kindArgs);
        order = QStringLiteral(" ORDER BY s.occurred_at DESC LIMIT ?");
    }

    // The scan walks the full-text table's matches and looks each index row up by its rowid, as
    // SQLite plans the hits statement: with a kind filter, the count statement's plan walked every
    // index row of those kinds and searched the full-text table for each (seconds at 100,000
    // patients). Substring matches alone with a kind filter keep the two statements, whose
    // order among equal times follows the index SQLite chooses for the kinds.
    if (!matchTokens.isEmpty() || kindFilter.isEmpty()) {
        const QString scanFrom =
            matchTokens.isEmpty() ? from
                                  : QStringLiteral(" FROM clinical_search f CROSS JOIN clinical_search_index s ON s.rowid = f.rowid");
        if (auto results = scannedOnce(db, scanFrom, where, args, !matchTokens.isEmpty()))
            return *results;
    }

    QList<SqlValue> hitArgs = args;
    hitArgs.append(ClinicalSearch::maxHits);
    ClinicalSearchResults results;
    for (const auto& row : db.query(QStringLiteral("SELECT ") + kHitColumns + from + where + order, hitArgs))
        results.hits.append(hitFrom(row, ClinicalSearchEntity::patient));
    const SqlValue count = db.queryValue(QStringLiteral("SELECT count(*) AS c") + from + where, args);
    results.total = count.toInteger(0);
    return results;
}

}  // namespace

ClinicalSearchResults ClinicalSearch::query(Database& db, const QString& text, const QSet<ClinicalSearchEntity>& kinds)
{
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.isEmpty())
        return {};
    // The whole query is one job on the database thread, in one read transaction: a hand-off
    // per statement cost more than the statements of a small answer, and more still on a
    // loaded machine, where each hand-off waits for the thread to be scheduled.
    return db.worker().run([&] {
        const bool committed = db.handle() && sqlite3_get_autocommit(db.handle());
        ReadTransaction read(db.handle());
        return runQuery(db, trimmed, kinds, substringCapable(db, committed));
    });
}

QList<ClinicalSearchHit> ClinicalSearch::timelineFor(Database& db, const QString& patientId, int limit,
                                                     const QSet<ClinicalSearchEntity>& only)
{
    if (TextUtils::trim(patientId).isEmpty())
        return {};
    QList<ClinicalSearchEntity> kinds;
    if (!only.isEmpty()) {
        kinds = orderedKinds(only);
        kinds.removeAll(ClinicalSearchEntity::patient);
    } else {
        kinds = {ClinicalSearchEntity::bill, ClinicalSearchEntity::appointment, ClinicalSearchEntity::document,
                 ClinicalSearchEntity::message};
    }
    if (kinds.isEmpty())
        return {};
    QList<SqlValue> args = {patientId};
    const QString marks = kindPlaceholders(kinds, args);
    args.append(limit);
    QList<ClinicalSearchHit> hits;
    for (const auto& row : db.query(
             QStringLiteral("SELECT entity_type, entity_id, patient_id, title, subtitle, occurred_at FROM clinical_search_index "
                            "WHERE patient_id = ? AND entity_type IN (")
                 + marks
                 + QStringLiteral(") ORDER BY CASE WHEN occurred_at = '' THEN 1 ELSE 0 END, occurred_at DESC LIMIT ?"),
             args))
        hits.append(hitFrom(row, ClinicalSearchEntity::document));
    return hits;
}
