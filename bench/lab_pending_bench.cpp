// The clinic-wide list of outstanding lab orders (`LabStore::pending`) over 5,000 orders among
// 100,000 documents of the encrypted clinic database, beside a bare SELECT of the same rows and
// a JSON decode of each in Python's sqlite3 over a plain file holding the same rows, in the same
// run. Prints both times (best of five) and their ratio. A plain program.

#include "bench_device.h"
#include "app/clinical_document_services.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/labs/lab_store.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Fills a clinic database with generated rows and copies each row to a tab-separated file, so that
// a Python child process can build an unencrypted twin from identical data. Three timings follow:
// the store's pending list, the bare SELECT through the same database object, and Python's SELECT
// with JSON decoding. The row file has to be complete and closed before Python starts, because the
// script loads it in full before its own timer runs. Python hands its result back as one line on
// standard output, which feeds the final ratio.
constexpr int kDocuments = 100'000;
constexpr int kOrders = 5'000;

// Loading and committing happen before the timer, so the measured part is the query plus
// json.loads. The table has no index on doc_type, so SQLite scans it. The script prints the best
// time in seconds and the row count, for example "0.012345 5000".
const char* kPython = R"PY(
import json, sqlite3, sys, time
path, rows = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path)
db.execute("CREATE TABLE local_documents (id TEXT PRIMARY KEY, patient_id TEXT, doc_type TEXT, file_content TEXT, deleted_at TEXT)")
with open(rows, encoding="utf-8") as f:
    db.executemany("INSERT INTO local_documents VALUES (?, ?, ?, ?, NULL)", (line.rstrip("\n").split("\t") for line in f))
db.commit()
best = None
for _ in range(5):
    t = time.perf_counter()
    out = [json.loads(r[0]) for r in db.execute(
        "SELECT file_content FROM local_documents WHERE doc_type = ? AND (deleted_at IS NULL OR deleted_at = '')", ("lab_order",))]
    d = time.perf_counter() - t
    best = d if best is None or d < best else best
print("%.6f %d" % (best, len(out)))
)PY";

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the service, so it is destroyed after it. Its directory also holds rows.tsv
    // and plain.db.
    bench_device::Device device;
    auto service = device.service();
    service->init();
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    service->tenantBindingRecords().write(binding);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
    (void)service->getDeviceId();
    const ClinicalDocumentScreensEnvironment documents =
        ClinicalDocumentServices::forLocalDb(*service, ClinicUserStore::shared(), ConsentPdfFilingIntents::notInstalled());

    // The documents: every 20th a lab order (one in five of them closed), the rest text documents.
    QFile rows(device.dir.path() + QStringLiteral("/rows.tsv"));
    rows.open(QIODevice::WriteOnly);
    QTextStream out(&rows);
    service->database()->transaction([&](Database& tx) {
        for (int i = 0; i < kDocuments; ++i) {
            const QString id = QStringLiteral("doc-%1").arg(i);
            // 100,000 documents over 4,000 patients gives 25 each. Because 4,000 is a multiple of
            // 20, the orders gather on 200 patients (P-0, P-20, P-40 and so on) with 25 orders
            // each, while the other patients have text documents only.
            const QString patient = QStringLiteral("P-%1").arg(i % 4000);
            // 100,000 / 5,000 = 20, so i = 0, 20, 40 and so on are orders.
            const bool order = i % (kDocuments / kOrders) == 0;
            LabOrder o;
            o.id = id;
            o.patientId = patient;
            o.analyte = QStringLiteral("Haemoglobin");
            o.orderedOn = Instant::fromUtc(2027, 1, 1).plusSeconds(i);
            // The 20 here is the order spacing from above and must change with the two constants.
            // Orders at i = 0, 100, 200 get a result id and those at 20, 40, 60, 80 do not, which
            // leaves 4,000 of the 5,000 without one.
            if (order && (i / 20) % 5 == 0)
                o.resultId = QStringLiteral("r-%1").arg(i);
            const QString content = order ? o.encode() : QStringLiteral("{\"text\":\"Clinical note %1\"}").arg(i);
            const QString type = order ? QStringLiteral("lab_order") : QStringLiteral("document");
            tx.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, file_content, "
                                      "created_at, updated_at, search_tags) VALUES (?, ?, 'text_payload', 'x', ?, ?, "
                                      "'2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z', '')"),
                       {id, patient, type, content});
            // The script splits lines on tabs, so no field may contain a tab or a line break. The
            // column order must match its INSERT, which supplies deleted_at itself as NULL.
            out << id << '\t' << patient << '\t' << type << '\t' << content << '\n';
        }
        return true;
    });
    // The text stream buffers its output; closing the file first would lose the unwritten tail and
    // Python would load fewer rows.
    out.flush();
    rows.close();

    // The last column of EXPLAIN QUERY PLAN is the readable step, which shows whether an index or
    // a full scan serves the filter.
    for (const SqlRow& plan : service->database()->query(QStringLiteral(
             "EXPLAIN QUERY PLAN SELECT file_content FROM local_documents WHERE doc_type = 'lab_order' AND (deleted_at IS NULL "
             "OR deleted_at = '')")))
        std::printf("plan: %s\n", plan.values().last().toText().toUtf8().constData());
    const auto store = documents.labs;
    double best = 1e9;
    qsizetype kept = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The returned list is a temporary, so building it and destroying it both fall inside the
        // timed span.
        kept = store->pending().size();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // The same query alone on the encrypted file, for where the time goes.
    double bare = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Same SQL and bound value as the Python query, but no JSON is decoded. The rows stay
        // alive until after the clock is read, so freeing them is not timed.
        const auto found = service->database()->query(QStringLiteral("SELECT file_content FROM local_documents WHERE doc_type = ? "
                                                                     "AND (deleted_at IS NULL OR deleted_at = '')"),
                                                      {QStringLiteral("lab_order")});
        bare = std::min(bare, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        (void)found;
    }

    QProcess python;
    // With -c, Python's sys.argv[0] is "-c" itself, so the database path arrives as argv[1] and
    // the row file as argv[2].
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kPython),
                                             device.dir.path() + QStringLiteral("/plain.db"), rows.fileName()});
    python.waitForFinished(-1);
    const QStringList answer = QString::fromUtf8(python.readAllStandardOutput()).trimmed().split(u' ');
    // If Python printed nothing, value(0) is an empty string, this becomes 0 and the ratio prints
    // as 0.00.
    const double reference = answer.value(0).toDouble();
    std::printf("pending: %lld outstanding of %d orders among %d documents: %.2f ms (best of 5)\n", (long long)kept, kOrders,
                kDocuments, best * 1000);
    std::printf("python sqlite3 SELECT + json.loads of the same %s rows (plain file): %.2f ms (best of 5)\n",
                answer.value(1).toUtf8().constData(), reference * 1000);
    std::printf("the query alone on the encrypted file: %.2f ms\n", bare * 1000);
    std::printf("ratio: %.2f\n", reference > 0 ? best / reference : 0.0);
    service->database()->close();
    return 0;
}
