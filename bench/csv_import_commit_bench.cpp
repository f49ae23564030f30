// A 100,000-row patient CSV imported end to end (analysis, staging, planning, the one commit
// transaction with a sync event and outbox row per patient) on an encrypted clinic file, beside
// the landed decode-parse-normalise pass over the same file and `sqlite3 .import` of the same
// file into a plain table, in the same run. Target: the import within 3x of `.import`. The commit
// alone is reported too. Run by hand; it takes minutes. With a second argument (a file path) it
// stops after planning and writes the staged session there, to compare two builds' staging.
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
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <sqlite3.h>
#include <QHash>
#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

    Clinic()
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
        auto clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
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
        repository = std::make_shared<CsvImportRepository>(db);
        planner = std::make_shared<CsvImportPlanner>(db, repository);
        auto writer = std::make_shared<AtomicCsvPatientWriter>(*records, [this] { return active.load(); });
        PatientCsvImportCommitter::Operations ops;
        ops.ensureOriginTag = [this] { return tags->ensureOriginTag(); };
        ops.mint = [](Database& tx, const QString& tag, std::int64_t minimum) {
            const auto m = PatientIdentityQueries::mint(tx, tag, minimum);
            return PatientCsvImportCommitter::Minted{m.display, m.identity};
        };
        ops.mintNext = [](Database& tx, const QString& tag, std::int64_t minimum) {
            const auto m = PatientIdentityQueries::mintFrom(tx, tag, minimum);
            return PatientCsvImportCommitter::Minted{m.display, m.identity};
        };
        ops.raiseWitness = [this](const QString& tag, std::int64_t seq) { tags->raiseWitness(tag, seq); };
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
        committer = std::make_shared<PatientCsvImportCommitter>(repository, writer, ops);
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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1)
        kRows = std::max(1, std::atoi(argv[1]));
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

    Clinic clinic;
    // The landed pipeline alone: decode, parse, normalise.
    t0 = std::chrono::steady_clock::now();
    const CsvAnalysis analysis = clinic.coordinator->analyze(source, {}).copyWith(false, false, false);
    QList<CsvColumnMapping> mappings;
    for (const auto& p : analysis.proposals)
        if (p.destination)
            mappings.append(CsvColumnMapping{{p.sourceIndex}, *p.destination, false, true, QStringLiteral(" ")});
    PatientCsvNormalizationOptions options;
    options.dateOrderConfirmed = true;
    options.referenceDateUtc = Clock::system().now();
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

    t0 = std::chrono::steady_clock::now();
    // The last staging report comes after the last full batch is written; planning follows it.
    auto lastStagingReport = t0;
    const auto last = clinic.coordinator->stage(analysis, mappings, options, source, {}, [&](const CsvImportProgress& p) {
        if (p.phase == CsvImportPhase::staging)
            lastStagingReport = std::chrono::steady_clock::now();
    });
    const double stageSeconds = seconds(t0);
    const double planSeconds = seconds(lastStagingReport);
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
    t0 = std::chrono::steady_clock::now();
    const auto result = clinic.coordinator->commit(last.sessionId, CsvImportPolicy{});
    const double commitSeconds = seconds(t0);
    if (profile)
        clinic.db->transaction([](Database& tx) {
            g_profiling = false;
            sqlite3_trace_v2(tx.handle(), 0, nullptr, nullptr);
        });
    const qint64 events = clinic.db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")).toInteger();
    const double total = stageSeconds + commitSeconds;
    std::printf("sqlite3 .import (plain table)     %8.2f s\n", importSeconds);
    std::printf("decode+parse+normalise (landed)   %8.2f s\n", parseSeconds);
    std::printf("stage+plan                        %8.2f s  (stage %.2f s, plan %.2f s)\n", stageSeconds,
                stageSeconds - planSeconds, planSeconds);
    std::printf("commit (one transaction)          %8.2f s  inserted %lld, outbox rows %lld, %.0f rows/s\n", commitSeconds,
                static_cast<long long>(result.inserted), static_cast<long long>(events), kRows / commitSeconds);
    std::printf("end to end                        %8.2f s  = %.1fx .import, %.1fx parse\n", total, total / importSeconds,
                total / parseSeconds);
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
