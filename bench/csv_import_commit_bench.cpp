// A 100,000-row patient CSV imported end to end (analysis, staging, planning, the one commit
// transaction with a sync event and outbox row per patient) on an encrypted clinic file, beside
// the landed decode-parse-normalise pass over the same file, `sqlite3 .import` of the same file
// into a plain table, and the fair reference, in the same run.
//
// The reference: the fresh clinic's schema (every table, FTS5 table, index, view and trigger,
// read from the bench's own freshly created clinic before anything is staged, so it follows the
// schema as it changes) recreated in a plain unencrypted SQLite file with temp_store=MEMORY, and
// the rows the commit wrote for each patient (its patients, sync_entity_state, drive_outbox,
// patients_search and clinical_search_index rows, read back from the imported clinic) written
// again per patient with prepared statements, in one transaction; the triggers write what they
// write. Its CPU time counts the writes and the COMMIT only, not the reading of the rows. Targets:
// the commit's CPU time within 1.1x the reference's, the import end to end (analysis, staging,
// planning, commit) within 1.3x. Run by hand; it takes minutes.
//
// With a second argument (a file path) it stops after planning and writes the staged session
// there, to compare two builds' staging. With HALVYRA_BENCH_TABLE_DUMP set to a file path, the
// clinic runs on a standing clock with a fixed session id and origin tag, and after the commit
// every table of the clinic (FTS5 shadow tables too), each row with its value types, is written
// to that file: two builds' imported clinics compare byte for byte. The reference is skipped
// then.
//
// `csv_import_commit_bench <rows> --alternate <rounds>` measures the import and the reference in
// separate processes, one after the other in each round (the import in a child that keeps its
// clinic, then the reference in a child of its own on that clinic), and prints each round's
// ratios, their medians and the load: neither side runs in a process the other has warmed or
// worn.
#include "platform/preferences.h"
#include "runtime/clock.h"
#include "services/app_event_bus.h"
#include "runtime/json_writer.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_planner.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/csv_text_decoder.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "services/csv_import/patient_csv_import_committer.h"
#include "services/csv_import/patient_csv_normalizer.h"
#include "services/csv_import/streaming_csv_parser.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/patients/atomic_csv_patient_writer.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_records.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <sqlite3.h>
#include <sys/resource.h>
#include <QHash>
#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int kRows = 100'000;  // the first argument, when given, sets the row count
const char* const kRawKey = "x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'";
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");

// With HALVYRA_BENCH_SQL_PROFILE set, the commit's statements are timed from their first step
// to their reset (SQLite's statement-start and profile traces, read on a steady clock: SQLite's
// own profile time has whole milliseconds) and summed by statement text. Statements that FTS
// tables run inside another statement are counted on their own as well, so the sum can exceed
// the commit's SQL time.
struct StatementCost {
    qint64 nanos = 0;
    qint64 calls = 0;
};
QHash<QByteArray, StatementCost> g_costs;  // touched on the database worker only
QHash<void*, std::chrono::steady_clock::time_point> g_started;
bool g_profiling = false;

int onTrace(unsigned type, void*, void* p, void*)
{
    if (!g_profiling)
        return 0;
    const auto now = std::chrono::steady_clock::now();
    if (type == SQLITE_TRACE_STMT) {
        if (!g_started.contains(p))  // a trigger's program reports the same statement again
            g_started.insert(p, now);
        return 0;
    }
    if (type != SQLITE_TRACE_PROFILE)
        return 0;
    const auto it = g_started.find(p);
    if (it == g_started.end())
        return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    StatementCost& c = g_costs[QByteArray(sql ? sql : "?")];
    c.nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(now - it.value()).count();
    ++c.calls;
    g_started.erase(it);
    return 0;
}

void printCosts(double commitSeconds)
{
    QList<std::pair<QByteArray, StatementCost>> all;
    qint64 total = 0;
    for (auto it = g_costs.cbegin(); it != g_costs.cend(); ++it) {
        all.append({it.key(), it.value()});
        total += it.value().nanos;
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.nanos > b.second.nanos; });
    std::printf("SQL profile of the commit: %.2f s summed over %lld statement texts (commit %.2f s)\n", total / 1e9,
                static_cast<long long>(all.size()), commitSeconds);
    std::printf("%9s %9s %9s  %s\n", "total ms", "calls", "us/call", "statement");
    for (qsizetype i = 0; i < std::min<qsizetype>(all.size(), 40); ++i) {
        const auto& [sql, c] = all.at(i);
        QByteArray text = sql.simplified();
        if (text.size() > 150)
            text = text.left(147) + "...";
        std::printf("%9.1f %9lld %9.2f  %s\n", c.nanos / 1e6, static_cast<long long>(c.calls),
                    c.calls ? c.nanos / 1e3 / c.calls : 0.0, text.constData());
    }
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// User and system CPU time of the whole process (every thread: the database worker, the cipher's
// workers), in seconds.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A clock that stands still: every version, time and stamp of a run is the same in every build.
class StandingClock final : public Clock {
public:
    Instant now() const override { return Instant::fromMicros(1'765'000'000'123'456LL); }
};

// A spreadsheet export: UTF-8 with a byte-order mark, CR LF, quoted multi-line addresses, Hindi
// names on every tenth row, numbers on every other row.
QString writeFile(const QString& path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    out.write("\xEF\xBB\xBF" "Patient Number,Patient Name,Mobile Number,Address,City\r\n");
    for (int i = 0; i < kRows; ++i) {
        QByteArray row;
        if (i % 2)
            row += "P" + QByteArray::number(200'000 + i);
        row += ',';
        row += i % 10 == 0 ? QByteArray("\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE ") + QByteArray::number(i)
                           : "Patient " + QByteArray::number(i) + " Sharma";
        row += ",98" + QByteArray::number(10'000'000 + i) + ",\"" + QByteArray::number(i % 500) + " MG Road" +
               (i % 7 == 0 ? "\r\nWard " : ", Ward ") + QByteArray::number(i % 40) + "\",Pune\r\n";
        out.write(row);
    }
    return path;
}

struct Clinic {
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    std::shared_ptr<SyncEventStore> store;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<PatientOriginTagStore> tags;
    AppEventBus bus;
    std::unique_ptr<PatientRecords> records;
    std::shared_ptr<CsvImportRepository> repository;
    std::shared_ptr<CsvImportPlanner> planner;
    std::shared_ptr<PatientCsvImportCommitter> committer;
    std::unique_ptr<CsvImportCoordinator> coordinator;
    std::atomic<SyncMutationBatch*> active{nullptr};

    explicit Clinic(bool standing)
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        options.key = SecureBuffer(QByteArray(kRawKey));
        const auto& installers = LocalDbInstallerRegistry::shared();
        using S = LocalDbInstallerSlot;
        LocalDbSchema::applyTo(options, installers);
        db = factory.open(dir.filePath(QStringLiteral("clinic_local.db")), std::move(options));
        db->transaction([&](Database& tx) {
            installers.run(S::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{kTenant});
            installers.run(S::syncTransportSchemaV28, tx);
            installers.run(S::cryptoOutboxSchemaV28, tx);
        });
        installers.run(S::syncDriveWatermark, *db);
        LocalDbSchema::ensureGlobalSyncColumns(*db);
        LocalDbSchema::ensurePatientWorkflowColumns(*db);
        installers.run(S::mediaVersionColumns, *db);
        LocalDbSchema::ensureClinicalSearchIndex(*db);
        installers.run(S::csvImportSchema, *db);
        LocalDbSchema::ensureProfilePhotoColumn(*db);
        LocalDbSchema::ensurePatientSearchTable(*db);
        LocalDbSchema::ensureContactIndexes(*db);
        store = std::make_shared<SyncEventStore>(db, QStringLiteral("dev-a1"), kTenant);
        prefs = std::make_unique<Preferences>(dir.filePath(QStringLiteral("preferences.ini")));
        PatientOriginTagStore::Settings settings;
        settings.get = [this](const QString& key) { return PatientRowSql::setting(*db, key); };
        settings.save = [this](const QString& key, const QString& value) { PatientRowSql::putSetting(*db, key, value); };
        auto clock = standing ? std::shared_ptr<const Clock>(std::make_shared<StandingClock>())
                              : std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
        if (standing)
            store = std::make_shared<SyncEventStore>(db, QStringLiteral("dev-a1"), kTenant, clock);
        tags = std::make_unique<PatientOriginTagStore>(settings, *prefs, clock);
        LocalRecordContext ctx;
        ctx.database = [this] { return db; };
        ctx.runLocalBatch = [this](const std::function<void(SyncMutationBatch&)>& body) {
            store->commitBatch<int>([&](SyncMutationBatch& b) {
                body(b);
                return 0;
            });
        };
        ctx.localEventStore = [this] { return store; };
        ctx.bus = &bus;
        ctx.clock = clock;
        ctx.toRelativePath = [](const QString& p) { return p; };
        records = std::make_unique<PatientRecords>(ctx, *tags);
        repository = standing ? std::make_shared<CsvImportRepository>(
                                    db, [] { return QStringLiteral("5f0c2a1e-7d41-4b8e-9a63-0c1d2e3f4a5b"); }, clock)
                              : std::make_shared<CsvImportRepository>(db);
        planner = std::make_shared<CsvImportPlanner>(db, repository);
        auto writer = std::make_shared<AtomicCsvPatientWriter>(*records, [this] { return active.load(); });
        PatientCsvImportCommitter::Operations ops;
        // A standing run has a fixed tag (a fresh tag is random) and leaves the witness alone.
        ops.ensureOriginTag = [this, standing] {
            return standing ? QStringLiteral("K7M2Q9TX") : tags->ensureOriginTag();
        };
        ops.mint = [](Database& tx, const QString& tag, std::int64_t minimum) {
            const auto m = PatientIdentityQueries::mint(tx, tag, minimum);
            return PatientCsvImportCommitter::Minted{m.display, m.identity};
        };
        ops.mintNext = [](Database& tx, const QString& tag, std::int64_t minimum) {
            const auto m = PatientIdentityQueries::mintFrom(tx, tag, minimum);
            return PatientCsvImportCommitter::Minted{m.display, m.identity};
        };
        ops.raiseWitness = [this, standing](const QString& tag, std::int64_t seq) {
            if (!standing)
                tags->raiseWitness(tag, seq);
        };
        ops.runInBatch = [this](const std::function<void(Database&)>& body) {
            store->commitBatch<int>([&](SyncMutationBatch& b) {
                b.holdCounterRows();
                active.store(&b);
                body(b.transaction());
                active.store(nullptr);
                return 0;
            });
        };
        ops.consumeGrant = [](const PrivilegedActionGrant&, HighRiskActionKind, QByteArrayView) {};
        committer = std::make_shared<PatientCsvImportCommitter>(repository, writer, ops, standing ? clock : nullptr);
        CsvImportCoordinator::Callbacks callbacks;
        callbacks.authorize = [](const QString&, const QByteArray& d) { return PrivilegedActionGrant{HighRiskActionKind::bulkPatientImport, d, {}, {}}; };
        coordinator = std::make_unique<CsvImportCoordinator>(repository, planner, committer, callbacks);
    }
};

// Every staged row, issue and the statistics in a stable order, then the review and the plan
// as the screens read them; ids and times left out.
void dumpSession(Clinic& clinic, const QString& sessionId, const QString& path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    auto line = [&](const QStringList& fields) { out.write(fields.join(QLatin1Char('\t')).toUtf8() + '\n'); };
    auto text = [](const SqlValue& v) { return v.isNull() ? QStringLiteral("<null>") : v.toText(); };
    for (const auto& r : clinic.db->query(QStringLiteral("SELECT source_record, disposition, canonical_json, source_hash, "
                                                         "matched_patient_id, match_reason FROM csv_import_rows "
                                                         "WHERE session_id = ? ORDER BY source_record"),
                                          {sessionId}))
        line({QStringLiteral("row"), QString::number(r.at(0).toInteger()), text(r.at(1)), text(r.at(2)), text(r.at(3)),
              r.at(4).isNull() ? QStringLiteral("<null>") : QString::number(r.at(4).toInteger()), text(r.at(5))});
    for (const auto& r : clinic.db->query(QStringLiteral("SELECT source_record, code, severity, destination_field, message "
                                                         "FROM csv_import_issues WHERE session_id = ? ORDER BY id"),
                                          {sessionId}))
        line({QStringLiteral("issue"), r.at(0).isNull() ? QStringLiteral("<null>") : QString::number(r.at(0).toInteger()),
              text(r.at(1)), text(r.at(2)), text(r.at(3)), text(r.at(4))});
    line({QStringLiteral("session"),
          clinic.db->queryValue(QStringLiteral("SELECT state || ' ' || stats_json FROM "
                                               "csv_import_sessions WHERE id = ?"),
                                {sessionId})
              .toText()});
    const CsvImportReview review = clinic.coordinator->loadReview(sessionId);
    for (const auto& r : review.rows)
        line({QStringLiteral("review"), QString::number(r.sourceRecord), QString::number(int(r.disposition)),
              QString::fromUtf8(JsonWriter::write(JsonValue(r.values))), QString::number(r.issues.size())});
    for (const auto& i : review.issues)
        line({QStringLiteral("review-issue"), i.code, QString::number(i.record.value_or(-1)), i.message});
    const CsvImportPlan plan = clinic.coordinator->loadPlan(sessionId);
    line({QStringLiteral("plan"), QString::number(plan.newPatients), QString::number(plan.matchedPatients),
          QString::number(plan.updatedPatients), QString::number(plan.repairedRows), QString::number(plan.ambiguousRows),
          QString::number(plan.rejectedRows), QString::number(plan.ignoredColumns),
          QString::number(plan.generatedPatientNumbers)});
}

// The schema as the fresh clinic holds it: every CREATE statement in creation order, without
// SQLite's own tables and the shadow tables that a virtual table makes for itself.
struct Schema {
    QStringList statements;
    int tables = 0, virtualTables = 0, indexes = 0, triggers = 0, views = 0;
};

Schema readSchema(Database& db)
{
    Schema schema;
    QStringList virtualNames;
    const auto rows = db.query(QStringLiteral("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                                              "AND name NOT LIKE 'sqlite_%' ORDER BY rowid"));
    for (const auto& r : rows)
        if (r.at(2).toText().startsWith(QStringLiteral("CREATE VIRTUAL TABLE"), Qt::CaseInsensitive))
            virtualNames.append(r.at(1).toText());
    static const QStringList kShadow{QStringLiteral("_data"), QStringLiteral("_idx"), QStringLiteral("_content"),
                                     QStringLiteral("_docsize"), QStringLiteral("_config")};
    for (const auto& r : rows) {
        const QString type = r.at(0).toText(), name = r.at(1).toText(), sql = r.at(2).toText();
        if (type == u"table"
            && std::any_of(virtualNames.begin(), virtualNames.end(), [&](const QString& v) {
                   return std::any_of(kShadow.begin(), kShadow.end(), [&](const QString& x) { return name == v + x; });
               }))
            continue;
        schema.statements.append(sql);
        if (type == u"table")
            ++(virtualNames.contains(name) ? schema.virtualTables : schema.tables);
        else if (type == u"index")
            ++schema.indexes;
        else if (type == u"trigger")
            ++schema.triggers;
        else if (type == u"view")
            ++schema.views;
    }
    return schema;
}

void bindValue(sqlite3_stmt* st, int index, const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Null: sqlite3_bind_null(st, index); break;
    case SqlValue::Type::Integer: sqlite3_bind_int64(st, index, v.integer()); break;
    case SqlValue::Type::Real: sqlite3_bind_double(st, index, v.real()); break;
    case SqlValue::Type::Text: {
        const QByteArray t = v.text().toUtf8();
        sqlite3_bind_text(st, index, t.constData(), int(t.size()), SQLITE_TRANSIENT);
        break;
    }
    case SqlValue::Type::Blob: {
        const QByteArray& b = v.blob();
        sqlite3_bind_blob(st, index, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        break;
    }
    }
}

void mustExec(sqlite3* db, const QString& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "reference: %s\n  in %s\n", error ? error : "?", qPrintable(sql.left(200)));
        std::abort();
    }
}

struct ReferenceCost {
    double cpu = 0, wall = 0;
    qint64 patients = 0;
};

// The fair reference (see the top of the file): the rows the commit wrote per patient, written
// again per patient into the fresh schema in plain SQLite, one transaction, prepared statements.
ReferenceCost runReference(const Schema& schema, Database& clinic, const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        std::abort();
    mustExec(db, QStringLiteral("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -262144"));
    mustExec(db, QStringLiteral("BEGIN"));
    for (const QString& sql : schema.statements)
        mustExec(db, sql);
    mustExec(db, QStringLiteral("COMMIT"));

    // The tables a patient's commit writes itself, in the order it writes them; rows are paired
    // by their order in each table (one row per patient in each).
    struct Table {
        QString name;
        QString select;  // the rows after a row id, in order
        QStringList columns;
        sqlite3_stmt* insert = nullptr;
        qint64 after = 0;
        QList<SqlRow> page;
    };
    QList<Table> tables;
    auto addTable = [&](const QString& name, bool keepRowId) {
        Table t;
        t.name = name;
        QStringList names;
        for (const auto& c : clinic.tableInfo(name))
            if (keepRowId || !(c.primaryKeyIndex > 0 && c.type.compare(QStringLiteral("INTEGER"), Qt::CaseInsensitive) == 0))
                names.append(c.name);
        if (keepRowId && !names.contains(QStringLiteral("rowid")))
            names.prepend(QStringLiteral("rowid"));
        t.columns = names;
        t.select = QStringLiteral("SELECT rowid, ") + names.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + name
                   + QStringLiteral(" WHERE rowid > ? ORDER BY rowid LIMIT 1000");
        QStringList marks;
        for (qsizetype i = 0; i < names.size(); ++i)
            marks.append(QStringLiteral("?"));
        const QString insert = QStringLiteral("INSERT INTO ") + name + QStringLiteral(" (") + names.join(QStringLiteral(", "))
                               + QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + u')';
        if (sqlite3_prepare_v3(db, insert.toUtf8().constData(), -1, SQLITE_PREPARE_PERSISTENT, &t.insert, nullptr)
            != SQLITE_OK) {
            std::fprintf(stderr, "reference: %s\n", sqlite3_errmsg(db));
            std::abort();
        }
        tables.append(t);
    };
    addTable(QStringLiteral("patients"), false);
    addTable(QStringLiteral("sync_entity_state"), false);
    addTable(QStringLiteral("drive_outbox"), false);
    addTable(QStringLiteral("patients_search"), true);
    addTable(QStringLiteral("clinical_search_index"), false);

    ReferenceCost cost;
    auto timed = [&](const auto& work) {
        const double c0 = cpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        work();
        cost.cpu += cpuSeconds() - c0;
        cost.wall += seconds(w0);
    };
    timed([&] { mustExec(db, QStringLiteral("BEGIN")); });
    for (;;) {
        // Reading the next rows from the imported clinic is not timed.
        qsizetype n = -1;
        for (Table& t : tables) {
            t.page = clinic.query(t.select, {t.after});
            if (!t.page.isEmpty())
                t.after = t.page.last().at(0).toInteger();
            n = n < 0 ? t.page.size() : std::min(n, t.page.size());
        }
        if (n <= 0)
            break;
        timed([&] {
            for (qsizetype k = 0; k < n; ++k)
                for (Table& t : tables) {
                    const SqlRow& row = t.page.at(k);
                    for (int c = 1; c < row.size(); ++c)
                        bindValue(t.insert, c, row.at(c));
                    if (sqlite3_step(t.insert) != SQLITE_DONE) {
                        std::fprintf(stderr, "reference %s: %s\n", qPrintable(t.name), sqlite3_errmsg(db));
                        std::abort();
                    }
                    sqlite3_reset(t.insert);
                    sqlite3_clear_bindings(t.insert);
                }
        });
        cost.patients += n;
    }
    timed([&] { mustExec(db, QStringLiteral("COMMIT")); });
    for (Table& t : tables)
        sqlite3_finalize(t.insert);
    sqlite3_close(db);
    return cost;
}

// The two child processes of an alternated run, and the parent that runs them in turn.
const char kSchemaFile[] = "schema.sql";
const QChar kStatementSeparator(0x1e);

int referenceChild(const QString& kept)
{
    QFile schemaFile(kept + u'/' + QLatin1String(kSchemaFile));
    if (!schemaFile.open(QIODevice::ReadOnly))
        return 2;
    Schema schema;
    schema.statements = QString::fromUtf8(schemaFile.readAll()).split(kStatementSeparator, Qt::SkipEmptyParts);
    DatabaseFactory factory;
    DatabaseOpenOptions options;
    options.singleInstance = false;
    options.key = SecureBuffer(QByteArray(kRawKey));
    auto clinic = factory.open(kept + QStringLiteral("/clinic_local.db"), std::move(options));
    const ReferenceCost reference = runReference(schema, *clinic, kept + QStringLiteral("/reference.db"));
    std::printf("reference cpu %.4f wall %.4f patients %lld\n", reference.cpu, reference.wall,
                static_cast<long long>(reference.patients));
    return 0;
}

struct Figures {
    QHash<QString, double> values;
    bool ok = false;
};

// Runs this program with the arguments and environment, and reads "<name> <number>" pairs
// from the last line that starts with the expected word.
Figures runChild(const QStringList& args, const QString& keepDir, const QString& expect)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("HALVYRA_BENCH_SQL_PROFILE"));
    if (!keepDir.isEmpty())
        env.insert(QStringLiteral("HALVYRA_BENCH_KEEP"), keepDir);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), args);
    child.waitForFinished(-1);
    Figures out;
    for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split(u'\n')) {
        if (!line.startsWith(expect + u' '))
            continue;
        const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
        for (qsizetype i = 1; i + 1 < parts.size(); i += 2)
            out.values.insert(parts.at(i), parts.at(i + 1).toDouble());
        out.ok = true;
    }
    return out;
}

double median(QList<double> v)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

double loadNow()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

int alternate(int rows, int rounds)
{
    QTemporaryDir work;
    QList<double> commitRatios, endRatios, commitWallRatios;
    std::printf("alternated: %d rounds of the import (%d rows) then the reference, each in its own process\n", rounds, rows);
    std::printf("%5s %10s %10s %10s %9s %9s %9s %6s\n", "round", "commit cpu", "e2e cpu", "ref cpu", "commit x", "e2e x",
                "wall x", "load");
    for (int round = 1; round <= rounds; ++round) {
        const QString kept = work.filePath(QStringLiteral("round-%1").arg(round));
        QDir().mkpath(kept);
        const Figures import = runChild({QString::number(rows)}, kept, QStringLiteral("import"));
        const Figures reference = runChild({QStringLiteral("--reference"), kept}, QString(), QStringLiteral("reference"));
        QDir(kept).removeRecursively();
        if (!import.ok || !reference.ok || reference.values.value(QStringLiteral("cpu")) <= 0) {
            std::printf("%5d  (a child failed)\n", round);
            continue;
        }
        const double commit = import.values.value(QStringLiteral("commit_cpu"));
        const double end = import.values.value(QStringLiteral("e2e_cpu"));
        const double ref = reference.values.value(QStringLiteral("cpu"));
        const double wall = import.values.value(QStringLiteral("commit_wall")) / reference.values.value(QStringLiteral("wall"));
        commitRatios.append(commit / ref);
        endRatios.append(end / ref);
        commitWallRatios.append(wall);
        std::printf("%5d %10.2f %10.2f %10.2f %9.2f %9.2f %9.2f %6.1f\n", round, commit, end, ref, commit / ref, end / ref,
                    wall, loadNow());
    }
    std::printf("median: commit cpu %.2fx reference (target <= 1.10), end to end cpu %.2fx (target <= 1.30), "
                "commit wall %.2fx; load %.1f on %d cores\n",
                median(commitRatios), median(endRatios), median(commitWallRatios), loadNow(), QThread::idealThreadCount());
    return 0;
}

// Every table of the clinic, each row in order with its value types: two builds' clinics compare
// byte for byte.
void dumpTables(Database& db, const QString& path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    const auto tables = db.query(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    for (const auto& t : tables) {
        const QString name = t.at(0).toText();
        const bool virtualTable = t.at(1).toText().startsWith(QStringLiteral("CREATE VIRTUAL TABLE"), Qt::CaseInsensitive);
        const bool withoutRowId = t.at(1).toText().contains(QStringLiteral("WITHOUT ROWID"), Qt::CaseInsensitive);
        const auto info = db.tableInfo(name);
        QStringList order;
        for (qsizetype i = 0; i < info.size(); ++i)
            order.append(QString::number(i + 1));
        const QString sql = QStringLiteral("SELECT ") + (withoutRowId ? QStringLiteral("NULL") : QStringLiteral("rowid"))
                            + QStringLiteral(", * FROM \"") + name + QStringLiteral("\" ORDER BY ")
                            + (withoutRowId ? order.join(QStringLiteral(", ")) : QStringLiteral("rowid"));
        out.write("table " + name.toUtf8() + (virtualTable ? " (virtual)" : "") + "\n");
        for (const auto& r : db.query(sql)) {
            QByteArray line;
            for (int c = 0; c < r.size(); ++c) {
                const SqlValue& v = r.at(c);
                if (c)
                    line += '\t';
                switch (v.type()) {
                case SqlValue::Type::Null: line += "n"; break;
                case SqlValue::Type::Integer: line += "i" + QByteArray::number(v.integer()); break;
                case SqlValue::Type::Real: line += "r" + QByteArray::number(v.real(), 'g', 17); break;
                case SqlValue::Type::Text:
                    line += "t" + v.text().toUtf8().replace('\\', "\\\\").replace('\n', "\\n").replace('\r', "\\r").replace('\t', "\\t");
                    break;
                case SqlValue::Type::Blob: line += "b" + v.blob().toHex(); break;
                }
            }
            out.write(line + '\n');
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--reference") == 0)
        return referenceChild(QString::fromLocal8Bit(argv[2]));
    if (argc > 1)
        kRows = std::max(1, std::atoi(argv[1]));
    if (argc > 3 && std::strcmp(argv[2], "--alternate") == 0)
        return alternate(kRows, std::max(1, std::atoi(argv[3])));
    const QString keep = qEnvironmentVariable("HALVYRA_BENCH_KEEP");
    QTemporaryDir work;
    const QString path = writeFile(work.filePath(QStringLiteral("patients.csv")));
    const qint64 bytes = QFileInfo(path).size();
    auto source = std::make_shared<FileCsvByteSource>(path, QStringLiteral("patients.csv"), bytes);
    std::printf("file: %d rows, %lld bytes\n", kRows, static_cast<long long>(bytes));

    // sqlite3 .import into a plain table.
    auto t0 = std::chrono::steady_clock::now();
    {
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {work.filePath(QStringLiteral("plain.db"))});
        sqlite.waitForStarted();
        sqlite.write(QStringLiteral(".mode csv\n.import '%1' patients\nSELECT COUNT(*) FROM patients;\n").arg(path).toUtf8());
        sqlite.closeWriteChannel();
        sqlite.waitForFinished(-1);
        std::printf("sqlite3 .import rows: %s", sqlite.readAllStandardOutput().constData());
    }
    const double importSeconds = seconds(t0);

    const QString tableDump = qEnvironmentVariable("HALVYRA_BENCH_TABLE_DUMP");
    Clinic clinic(!tableDump.isEmpty());
    const Schema schema = readSchema(*clinic.db);
    std::printf("fresh clinic schema: %d tables, %d virtual tables, %d indexes, %d triggers, %d views\n", schema.tables,
                schema.virtualTables, schema.indexes, schema.triggers, schema.views);
    // The landed pipeline alone: decode, parse, normalise.
    t0 = std::chrono::steady_clock::now();
    const double cpuAnalysis0 = cpuSeconds();
    const CsvAnalysis analysis = clinic.coordinator->analyze(source, {}).copyWith(false, false, false);
    const double analysisCpu = cpuSeconds() - cpuAnalysis0;
    QList<CsvColumnMapping> mappings;
    for (const auto& p : analysis.proposals)
        if (p.destination)
            mappings.append(CsvColumnMapping{{p.sourceIndex}, *p.destination, false, true, QStringLiteral(" ")});
    PatientCsvNormalizationOptions options;
    options.dateOrderConfirmed = true;
    options.referenceDateUtc = tableDump.isEmpty() ? Clock::system().now() : StandingClock().now();
    {
        auto decoded = CsvTextDecoder().open(source, {});
        auto events = StreamingCsvParser().parse(std::move(decoded.text), analysis.dialect(), {});
        const PatientCsvNormalizer normalizer;
        CsvParseEvent e;
        int n = 0;
        while (events->next(e))
            if (const auto* r = std::get_if<CsvRecordEvent>(&e)) {
                (void)normalizer.normalizeRecord(r->record, mappings, options);
                ++n;
            }
    }
    const double parseSeconds = seconds(t0);

    const double cpuStage0 = cpuSeconds();
    t0 = std::chrono::steady_clock::now();
    // The last staging report comes after the last full batch is written; planning follows it.
    auto lastStagingReport = t0;
    const auto last = clinic.coordinator->stage(analysis, mappings, options, source, {}, [&](const CsvImportProgress& p) {
        if (p.phase == CsvImportPhase::staging)
            lastStagingReport = std::chrono::steady_clock::now();
    });
    const double stageSeconds = seconds(t0);
    const double planSeconds = seconds(lastStagingReport);
    const double stageCpu = cpuSeconds() - cpuStage0 + analysisCpu;  // with the analysis
    if (argc > 2) {
        // The staged session as planning left it, for comparing two builds; no commit.
        dumpSession(clinic, last.sessionId, QString::fromLocal8Bit(argv[2]));
        std::printf("stage+plan                        %8.2f s  (stage %.2f s, plan %.2f s)\n", stageSeconds,
                    stageSeconds - planSeconds, planSeconds);
        return 0;
    }
    const bool profile = qEnvironmentVariableIsSet("HALVYRA_BENCH_SQL_PROFILE");
    if (profile)
        clinic.db->transaction([](Database& tx) {
            sqlite3_trace_v2(tx.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, onTrace, nullptr);
            g_profiling = true;
        });
    const double cpuCommit0 = cpuSeconds();
    t0 = std::chrono::steady_clock::now();
    const auto result = clinic.coordinator->commit(last.sessionId, CsvImportPolicy{});
    const double commitSeconds = seconds(t0);
    const double commitCpu = cpuSeconds() - cpuCommit0;
    if (profile)
        clinic.db->transaction([](Database& tx) {
            g_profiling = false;
            sqlite3_trace_v2(tx.handle(), 0, nullptr, nullptr);
        });
    const qint64 events = clinic.db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")).toInteger();
    const double total = stageSeconds + commitSeconds;
    if (!tableDump.isEmpty()) {
        dumpTables(*clinic.db, tableDump);
        std::printf("commit %.2f s (cpu %.2f s), inserted %lld, outbox rows %lld; tables written to %s\n", commitSeconds,
                    commitCpu, static_cast<long long>(result.inserted), static_cast<long long>(events),
                    qPrintable(tableDump));
        return 0;
    }
    if (!keep.isEmpty()) {
        // One side of an alternated run: the clinic and its fresh schema stay for the reference.
        QFile schemaFile(keep + u'/' + QLatin1String(kSchemaFile));
        if (!schemaFile.open(QIODevice::WriteOnly) || !QFile::copy(clinic.db->path(), keep + QStringLiteral("/clinic_local.db")))
            return 2;
        schemaFile.write(schema.statements.join(kStatementSeparator).toUtf8());
        std::printf("import commit_cpu %.4f e2e_cpu %.4f commit_wall %.4f e2e_wall %.4f inserted %lld\n", commitCpu,
                    stageCpu + commitCpu, commitSeconds, total, static_cast<long long>(result.inserted));
        return 0;
    }
    const ReferenceCost reference = runReference(schema, *clinic.db, work.filePath(QStringLiteral("reference.db")));
    const double load = loadNow();
    std::printf("sqlite3 .import (plain table)     %8.2f s\n", importSeconds);
    std::printf("decode+parse+normalise (landed)   %8.2f s\n", parseSeconds);
    std::printf("stage+plan                        %8.2f s  (stage %.2f s, plan %.2f s)\n", stageSeconds,
                stageSeconds - planSeconds, planSeconds);
    std::printf("commit (one transaction)          %8.2f s  inserted %lld, outbox rows %lld, %.0f rows/s\n", commitSeconds,
                static_cast<long long>(result.inserted), static_cast<long long>(events), kRows / commitSeconds);
    std::printf("end to end                        %8.2f s  = %.1fx .import, %.1fx parse\n", total, total / importSeconds,
                total / parseSeconds);
    std::printf("reference (plain SQLite, same schema and rows, %lld patients)  cpu %6.2f s  wall %6.2f s\n",
                static_cast<long long>(reference.patients), reference.cpu, reference.wall);
    std::printf("commit      cpu %6.2f s = %.2fx reference (target <= 1.10)   wall %6.2f s = %.2fx\n", commitCpu,
                commitCpu / reference.cpu, commitSeconds, commitSeconds / reference.wall);
    std::printf("end to end  cpu %6.2f s = %.2fx reference (target <= 1.30)   wall %6.2f s = %.2fx   (analysis+stage+plan cpu %.2f s)\n",
                stageCpu + commitCpu, (stageCpu + commitCpu) / reference.cpu, total, total / reference.wall, stageCpu);
    std::printf("load average %.1f on %d cores\n", load, QThread::idealThreadCount());
    if (profile) {
        printCosts(commitSeconds);
        // What the written tables carry besides their rows: indexes and triggers.
        for (const auto& row : clinic.db->query(QStringLiteral(
                 "SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name IN "
                 "('patients', 'drive_outbox', 'sync_entity_state', 'device_settings', 'patients_search', "
                 "'clinical_search_index', 'clinical_search_length', 'sync_state_changes') ORDER BY tbl_name, type, name")))
            std::printf("  %-8s %-24s %s\n", qPrintable(row.at(0).toText()), qPrintable(row.at(2).toText()),
                        qPrintable(row.at(1).toText()));
    }
    return 0;
}
