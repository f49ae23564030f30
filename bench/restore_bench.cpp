// The passphrase restore of a 100,000-patient ".hvdb" backup through the store side, with the
// time of each step, beside `cp` and `sha256sum` of the same backup file in the same run.
// Targets: each copy-and-hash step (stage, snapshot, working copy, kept copies) <= 1.5x the
// reference (cp plus sha256sum). The passphrase key derivations (open, re-key) and the search
// rebuild of the reopen are fixed costs, printed apart.
//   HALVYRA_BENCH_PATIENTS   patients in the database (default 100000)
#include "bench_device.h"

#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/local_db/local_db_clinic_restore.h"
#include "services/local_db/local_db_restore_internal_source.h"
#include "services/local_db/local_db_restore_source.h"
#include "services/local_db/local_db_restore_staged_source.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <map>

namespace {
const QString kPassphrase = QStringLiteral("benchmark passphrase 2026");
const QString kNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

double run(const QString& program, const QStringList& args)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(program, args);
    p.waitForFinished(-1);
    return double(t.nsecsElapsed()) / 1e6;
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int patients = qEnvironmentVariableIsSet("HALVYRA_BENCH_PATIENTS") ? qEnvironmentVariableIntValue("HALVYRA_BENCH_PATIENTS")
                                                                             : 100000;
    bench_device::Device device;
    auto service = device.service();
    service->init();
    TenantBindingRecord record;
    record.clinicCode = QStringLiteral("CLINIC7");
    record.tenantNamespace = kNamespace;
    record.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    service->tenantBindingRecords().write(record);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kNamespace);
    (void)service->getDeviceId();
    service->database()->transaction([&](Database& tx) {
        for (int i = 0; i < patients; ++i)
            tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, address) "
                                      "VALUES (?, ?, ?, ?)"),
                       {QStringLiteral("P%1").arg(i), QStringLiteral("Lakshmi Narayanan %1").arg(i),
                        QStringLiteral("98%1").arg(10000000 + i), QStringLiteral("12 Gandhi Road, Koregaon Park, Pune")});
    });
    const QString live = *service->dataRootPath() + QStringLiteral("/clinic_local.db");
    const QString backup = device.dir.path() + QStringLiteral("/clinic.hvdb");
    {
        SecureBuffer key = service->_getOrCreateDbKey(false).key;
        if (!ClinicBackupService::exportClinic(backup, *device.factory, key.view(), live, kPassphrase).ok) {
            std::fprintf(stderr, "backup failed\n");
            return 1;
        }
    }
    const double mib = double(QFileInfo(backup).size()) / (1024.0 * 1024.0);

    // The reference, on the same file in the same run (warm cache for both).
    const QString refCopy = device.dir.path() + QStringLiteral("/reference.copy");
    run(QStringLiteral("cp"), {backup, refCopy});
    const double cp = run(QStringLiteral("cp"), {backup, refCopy});
    const double sha = run(QStringLiteral("sha256sum"), {backup});
    const double reference = cp + sha;
    QFile::remove(refCopy);

    QElapsedTimer clock;
    clock.start();
    std::map<ClinicRestoreRecovery::Step, double> at;
    ClinicRestoreRecovery::setStepObserver([&](ClinicRestoreRecovery::Step step, qint64) {
        at[step] = double(clock.nsecsElapsed()) / 1e6;
    });
    const auto source = LocalDbRestoreSource::capture(backup);
    const double t0 = double(clock.nsecsElapsed()) / 1e6;
    auto staged = source->stage();
    const double t1 = double(clock.nsecsElapsed()) / 1e6;
    auto internal = staged->_createInternalSnapshot();
    const double t2 = double(clock.nsecsElapsed()) / 1e6;
    LocalDbClinicRestore restores(*service);
    const ClinicBackupReport report = restores._restoreClinicFromPreparedSource(*internal, kPassphrase);
    const double t3 = double(clock.nsecsElapsed()) / 1e6;
    if (!report.ok) {
        std::fprintf(stderr, "restore failed: %s\n", qPrintable(report.message.value_or(QString())));
        return 1;
    }
    using S = ClinicRestoreRecovery::Step;
    const double working = at[S::workingCopied] - t2;
    const double checkAndRekey = at[S::rekeyed] - at[S::workingCopied];
    const double kept = at[S::pendingPublished] - at[S::rekeyed];
    const double swap = at[S::replacementMovedIn] - at[S::pendingPublished];
    const double merge = at[S::merged] - at[S::replacementMovedIn];
    const double projections = at[S::projectionsRebuilt] - at[S::merged];
    const double reopen = at[S::reopened] - at[S::projectionsRebuilt];
    const double commit = t3 - at[S::reopened];
    std::printf("restore of %d patients, backup %.1f MiB\n", patients, mib);
    std::printf("reference cp %.1f ms + sha256sum %.1f ms = %.1f ms\n", cp, sha, reference);
    const auto row = [&](const char* name, double ms) {
        std::printf("  %-28s %9.1f ms  %.2fx reference (target <= 1.5x)\n", name, ms, ms / reference);
    };
    row("stage (copy + hashes)", t1 - t0);
    row("internal snapshot", t2 - t1);
    row("working copy", working);
    row("kept copies (journal)", kept);
    std::printf("fixed costs:\n");
    std::printf("  %-28s %9.1f ms\n", "open, check, re-key (KDF)", checkAndRekey);
    std::printf("  %-28s %9.1f ms\n", "swap", swap);
    std::printf("  %-28s %9.1f ms\n", "merge of device state", merge);
    std::printf("  %-28s %9.1f ms\n", "projection rebuild", projections);
    std::printf("  %-28s %9.1f ms\n", "validated reopen (search)", reopen);
    std::printf("  %-28s %9.1f ms\n", "commit and finish", commit);
    std::printf("total %.1f ms\n", t3 - t0);
    return 0;
}
