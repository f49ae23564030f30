// Erasing one patient with 500 visits, 500 bills and 200 documents in a 100,000-patient encrypted
// clinic, through the database service's atomic erasure (preparation, the one batch with its
// events, the barrier, the queue, the drain), beside the same statements run by the sqlite3 shell
// in one transaction on a plain copy of the same clinic, in the same run. Target: at most 3x.
//
// The statements are the ones the erasure ran, as SQLite saw them (each with its bound values),
// recorded from the connection's statement trace; the transaction statements of the erasure are
// left out and the whole is wrapped in one BEGIN ... COMMIT. The plain copy is taken with the
// backup API from the encrypted clinic just before the erasure. Run by hand:
//   build/bench/patient_erasure_bench [patients]
#include "support/local_db_test_features.h"
#include "../tests/support/test_file_secure_storage.h"
#include "app/local_db_composition.h"
#include "platform/preferences.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

// Used for the tenant binding, for the saved setting and for the retention check, which all have
// to agree on one value.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// Cannot clash with a seeded patient: seed numbers the others from P1000 upwards.
const QString kPatient = QStringLiteral("P123");

std::mutex g_mutex;
// Appended under g_mutex, in execution order. It is read without the lock only once the trace has
// been removed.
QByteArrayList g_statements;
bool g_recording = false;

// For SQLITE_TRACE_STMT, SQLite passes the prepared statement in p and its text in x. The text is
// a "--" comment instead when a trigger's program starts.
int onTrace(unsigned type, void*, void* p, void* x)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    const char* text = static_cast<const char*>(x);
    if (text && text[0] == '-' && text[1] == '-')
        return 0;  // a trigger's program: the shell runs the trigger itself
    // Puts the bound values into the text, so that the shell can run it without parameters. The
    // result is null when memory runs out or the length limit is passed, and the raw text is used
    // then. The string belongs to the caller, and sqlite3_free accepts null.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    const QByteArray sql = QByteArray(expanded ? expanded : text).trimmed();
    sqlite3_free(expanded);
    // Nine characters hold the longest word tested, SAVEPOINT. A BEGIN or COMMIT left in the list
    // would clash with the single transaction of the replay. SELECTs are not filtered, so the
    // shell repeats the reads too.
    const QByteArray head = sql.left(9).toUpper();
    if (head.startsWith("BEGIN") || head.startsWith("COMMIT") || head.startsWith("ROLLBACK") || head.startsWith("END")
        || head.startsWith("SAVEPOINT") || head.startsWith("RELEASE"))
        return 0;
    std::lock_guard lock(g_mutex);
    if (g_recording)
        g_statements.append(sql);
    return 0;
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void seed(Database& db, int patients)
{
    // One transaction for each 5000 rows saves a commit per row. With 12000 patients the batches
    // are 5000, 5000 and 2000; with zero or fewer the loop is skipped and only kPatient is
    // written.
    for (int base = 0; base < patients; base += 5000)
        db.transaction([&](Database& tx) {
            // Row i = 0 becomes P1000 with mobile 919810000000, and row 1 becomes P1001 with
            // 919810000001, so numbers and mobiles stay distinct.
            for (int i = base; i < std::min(patients, base + 5000); ++i)
                tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, city, "
                                          "created_at, updated_at) VALUES (?, ?, ?, 'Pune', '2023-01-01T10:00:00.000Z', "
                                          "'2024-01-01T10:00:00.000Z')"),
                           {QStringLiteral("P%1").arg(1000 + i), QStringLiteral("Patient %1 Sharma").arg(i),
                            QStringLiteral("9198%1").arg(10000000 + i)});
        });
    db.transaction([&](Database& tx) {
        tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, city, created_at, "
                                  "updated_at) VALUES (?, 'Asha Rao', '919876543210', 'Pune', "
                                  "'2023-01-01T10:00:00.000Z', '2024-01-01T10:00:00.000Z')"),
                   {kPatient});
        for (int i = 0; i < 500; ++i) {
            tx.execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name, patient_mobile, "
                                      "appointment_date, appointment_time, status, notes, created_at, updated_at) VALUES "
                                      "(?, ?, 'Asha Rao', '919876543210', '2010-01-05', '10:00', 'done', 'tooth pain', "
                                      "'2010-01-05T10:00:00.000Z', '2010-01-05T10:00:00.000Z')"),
                       {QStringLiteral("A-%1").arg(i), kPatient});
            tx.execute(QStringLiteral("INSERT INTO bills (id, patientId, patientName, amount, description, date, status, "
                                      "createdBy) VALUES (?, ?, 'Asha Rao', 500, 'Scaling', '2010-01-05T10:00:00.000', "
                                      "'paid', 'dr')"),
                       {QStringLiteral("B-%1").arg(i), kPatient});
        }
        // The text sits in file_content, in the row itself, so seeding writes no media file to
        // disk.
        for (int i = 0; i < 200; ++i)
            tx.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                      "created_at, file_content) VALUES (?, ?, 'text_payload', 'note.txt', 'note', "
                                      "'2010-01-05T10:00:00Z', 'Referral for Asha Rao')"),
                       {QStringLiteral("D-%1").arg(i), kPatient});
    });
}

}  // namespace

// Exits with 0 when both runs finish, 1 when the erasure is refused or the shell reports an error,
// and 2 when the plain copy cannot be made.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, which leaves a clinic of one patient.
    const int patients = argc > 1 ? std::atoi(argv[1]) : 100000;
    // Declared before the service so that it is destroyed after it: the folder is removed only
    // once the service is gone.
    QTemporaryDir dir;
    const QString base = dir.path();
    ClinicalDataRoot::Options roots;
    roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
    roots.documents = [base] { return base + QStringLiteral("/documents"); };
    LocalDbService::Dependencies deps;
    deps.secureStorage = std::make_shared<TestFileSecureStorage>(base + QStringLiteral("/secure.ini"));
    deps.preferences = std::make_shared<Preferences>(base + QStringLiteral("/prefs.ini"));
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
    deps.factoryProvider = [f = std::make_shared<DatabaseFactory>()] { return f; };
    deps.schema = LocalDbSchemaAdapter::create();
    LocalDbTestFeatures dbFeatures;
    auto service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
    service->init();
    // The environment is built on a reference to the service, so it is unbound at the end of main
    // while the service still exists.
    ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = kTenant;
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    service->tenantBindingRecords().write(binding);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
    (void)service->getDeviceId();
    service->waitForSyncStateBootstrap();
    LocalDbPatientErasure::Seams seams = LocalDbComposition::patientErasureSeams(*service);
    seams.timerFactory = {};
    // Runs the wake at once on the calling thread, so its cost falls within the time of the call
    // that asked for it.
    seams.runWake = [](std::function<void()> wake) { wake(); };
    service->patientErasure().configure(std::move(seams));

    auto t0 = std::chrono::steady_clock::now();
    Database& db = *service->database();
    seed(db, patients);
    std::printf("clinic of %d patients and the patient's 500 visits, 500 bills, 200 documents written in %.1f s\n",
                patients, since(t0) / 1000.0);

    // The plain copy, page for page, as the clinic stands before the erasure.
    const QString plain = base + QStringLiteral("/plain.db");
    {
        sqlite3* dest = nullptr;
        if (sqlite3_open(plain.toUtf8().constData(), &dest) != SQLITE_OK)
            return 2;
        // The backup reports its errors on the destination handle, hence sqlite3_errmsg(dest)
        // below. A step of -1 copies all remaining pages in one call, and SQLITE_DONE is the only
        // result that means a complete copy.
        sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db.handle(), "main");
        if (!backup || sqlite3_backup_step(backup, -1) != SQLITE_DONE) {
            std::fprintf(stderr, "plain copy failed: %s\n", sqlite3_errmsg(dest));
            return 2;
        }
        // The backup has to be finished before its destination is closed, because sqlite3_close
        // refuses a connection with an unfinished backup.
        sqlite3_backup_finish(backup);
        sqlite3_close(dest);
    }

    // Installed after seeding and copying, so none of the statements that filled the clinic reach
    // the list.
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, onTrace, nullptr);
    g_recording = true;
    PatientErasure erasure(*service, [&](const QString& n) { return RetentionService::statusForDatabase(db, n, {kTenant}); });
    t0 = std::chrono::steady_clock::now();
    const ErasureReceipt receipt = erasure.erase(kPatient);
    const double erasureMs = since(t0);
    g_recording = false;
    // An empty mask with a null callback removes the trace, so later work on this connection is
    // not recorded.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    // A set reason means that the erasure was refused, so there is no finished run to compare.
    if (receipt.reason) {
        std::fprintf(stderr, "erasure refused: %s\n", qPrintable(*receipt.reason));
        return 1;
    }
    std::printf("erasure through the service: %.1f ms (%d visits, %d bills, %d documents; %lld statements)\n", erasureMs,
                receipt.visits, receipt.bills, receipt.documents, static_cast<long long>(g_statements.size()));

    // With .bail on the shell stops at the first error and exits non-zero. COMMIT is then never
    // reached, and the open transaction is rolled back.
    QByteArray script = ".bail on\nBEGIN IMMEDIATE;\n";
    // A statement that already ends in a semicolon gets a second one, which SQLite takes as an
    // empty statement.
    for (const QByteArray& s : g_statements)
        script += s + ";\n";
    script += "COMMIT;\n";
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    // The clock starts before the process does, so the shell's figure includes its launch, opening
    // the copy and reading the script.
    t0 = std::chrono::steady_clock::now();
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), plain});
    shell.waitForStarted(-1);
    shell.write(script);
    // End of input is what makes the shell exit. Without it, the wait below, which has no time
    // limit, would not return.
    shell.closeWriteChannel();
    shell.waitForFinished(-1);
    const double shellMs = since(t0);
    const QByteArray out = shell.readAll();
    if (shell.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", out.right(2000).constData());
        return 1;
    }
    std::printf("the same statements in one transaction, sqlite3 shell on the plain copy: %.1f ms\n", shellMs);
    // For example, 300 ms against 120 ms prints 2.50x, within the target.
    std::printf("ratio: %.2fx (target at most 3x)\n", erasureMs / shellMs);
    ClinicalMediaStore::bind(nullptr);
    service->database()->close();
    return 0;
}
