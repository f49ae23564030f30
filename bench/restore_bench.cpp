// The passphrase restore of a 100,000-patient ".hvdb" backup through the store side, with the
// time of each step, beside `cp` and `sha256sum` of the same backup file in the same run.
// Targets: each copy-and-hash step (stage, snapshot, working copy, kept copies) <= 1.5x the
// reference (cp plus sha256sum); the kept copies are of the live database, which after a restore
// (search index rebuilt) is larger than the backup, so their reference is taken over that file. The passphrase key derivations (open, re-key) and the search
// rebuild of the reopen are fixed costs, printed apart. The reference and the restore alternate
// for a few rounds and the medians are printed; a second reference hashes with the same engine
// as the restore (openssl dgst), since the system's sha256sum may hash several times slower.
//   HALVYRA_BENCH_PATIENTS   patients in the database (default 100000)
//   HALVYRA_BENCH_ROUNDS     rounds (default 3)
#include "bench_device.h"

#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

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
    // The sync state of every patient is there, as on a clinic that has run for a while.
    service->waitForSyncStateBootstrap();
    const QString live = *service->dataRootPath() + QStringLiteral("/clinic_local.db");
    const QString backup = device.dir.path() + QStringLiteral("/clinic.hvdb");
    {
        SecureBuffer key = service->getOrCreateDbKey(false).key;
        if (!ClinicBackupService::exportClinic(backup, *device.factory, key.view(), live, kPassphrase).ok) {
            std::fprintf(stderr, "backup failed\n");
            return 1;
        }
    }
    const double mib = double(QFileInfo(backup).size()) / (1024.0 * 1024.0);
    const int rounds = std::max(1, qEnvironmentVariableIsSet("HALVYRA_BENCH_ROUNDS")
                                       ? qEnvironmentVariableIntValue("HALVYRA_BENCH_ROUNDS")
                                       : 3);

    using S = ClinicRestoreRecovery::Step;
    struct Round {
        double cp = 0, sha = 0, openssl = 0, keptMiB = 0, keptCopying = 0, liveCp = 0, liveSha = 0, liveMiB = 0;
        double keptRatio() const { return kept / (liveCp + liveSha); }
        double stage = 0, snapshot = 0, liveState = 0, working = 0, checkAndRekey = 0, kept = 0, swap = 0, merge = 0,
               projections = 0, reopen = 0, commit = 0, total = 0;
    };
    std::vector<Round> all;
    const QString refCopy = device.dir.path() + QStringLiteral("/reference.copy");
    run(QStringLiteral("cp"), {backup, refCopy});  // warm the cache for both sides
    QFile::remove(refCopy);
    for (int r = 0; r < rounds; ++r) {
        Round out;
        // A: the reference, on the same file in the same run.
        out.cp = run(QStringLiteral("cp"), {backup, refCopy});
        out.sha = run(QStringLiteral("sha256sum"), {backup});
        // The same hash engine as the restore's (OpenSSL), for a stricter comparison.
        out.openssl = run(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), backup});
        QFile::remove(refCopy);
        // The journal keeps copies of the live clinic, not of the backup: its reference is the
        // same pair over the live database file as it stands before this round's restore.
        run(QStringLiteral("cp"), {live, refCopy});
        QFile::remove(refCopy);
        out.liveCp = run(QStringLiteral("cp"), {live, refCopy});
        out.liveSha = run(QStringLiteral("sha256sum"), {live});
        out.liveMiB = double(QFileInfo(live).size()) / (1024.0 * 1024.0);
        QFile::remove(refCopy);

        // B: the restore.
        QElapsedTimer clock;
        clock.start();
        std::map<S, double> at;
        qint64 keptBytes = 0;
        ClinicRestoreRecovery::setStepObserver([&](S step, qint64) {
            at[step] = double(clock.nsecsElapsed()) / 1e6;
            if (step == S::rekeyed)  // the live files the journal keeps a copy of
                for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                    keptBytes += QFileInfo(live + suffix).size();
        });
        const auto source = LocalDbRestoreSource::capture(backup);
        const double t0 = double(clock.nsecsElapsed()) / 1e6;
        auto staged = source->stage();
        const double t1 = double(clock.nsecsElapsed()) / 1e6;
        auto internal = staged->createInternalSnapshot();
        const double t2 = double(clock.nsecsElapsed()) / 1e6;
        LocalDbClinicRestore restores(*service);
        const ClinicBackupReport report = restores.restoreClinicFromPreparedSource(*internal, kPassphrase);
        const double t3 = double(clock.nsecsElapsed()) / 1e6;
        ClinicRestoreRecovery::setStepObserver({});
        if (!report.ok) {
            std::fprintf(stderr, "restore failed: %s\n", qPrintable(report.message.value_or(QString())));
            return 1;
        }
        // The kept former clinic is not needed here.
        if (report.path)
            for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(*report.path + suffix);
        out.stage = t1 - t0;
        out.snapshot = t2 - t1;
        out.liveState = at[S::liveStateRead] - t2;
        out.working = at[S::workingCopied] - at[S::liveStateRead];
        out.checkAndRekey = at[S::rekeyed] - at[S::workingCopied];
        out.kept = at[S::pendingPublished] - at[S::rekeyed];
        out.keptCopying = at[S::originalKept] - at[S::rekeyed];
        out.keptMiB = double(keptBytes) / (1024.0 * 1024.0);
        out.swap = at[S::replacementMovedIn] - at[S::pendingPublished];
        out.merge = at[S::merged] - at[S::replacementMovedIn];
        out.projections = at[S::projectionsRebuilt] - at[S::merged];
        out.reopen = at[S::reopened] - at[S::projectionsRebuilt];
        out.commit = t3 - at[S::reopened];
        out.total = t3 - t0;
        all.push_back(out);
    }
    const auto median = [&](double Round::*field) {
        std::vector<double> v;
        for (const Round& r : all)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double cp = median(&Round::cp);
    const double sha = median(&Round::sha);
    const double openssl = median(&Round::openssl);
    const double reference = cp + sha;
    const double strict = cp + openssl;

    std::printf("restore of %d patients, backup %.1f MiB, %d rounds alternating reference and restore (medians)\n",
                patients, mib, rounds);
    std::printf("reference cp %.1f ms + sha256sum %.1f ms = %.1f ms\n", cp, sha, reference);
    std::printf("stricter  cp %.1f ms + openssl dgst -sha256 %.1f ms = %.1f ms\n", cp, openssl, strict);
    const auto row = [&](const char* name, double Round::*field) {
        const double ms = median(field);
        std::printf("  %-28s %9.1f ms  %.2fx reference (target <= 1.5x)  %.2fx stricter\n", name, ms, ms / reference,
                    ms / strict);
    };
    row("stage (copy + 3 hashes)", &Round::stage);
    row("internal snapshot", &Round::snapshot);
    row("working copy", &Round::working);
    {
        std::vector<double> ratios;
        for (const Round& r : all)
            ratios.push_back(r.keptRatio());
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %-28s %9.1f ms  %.2fx its reference: cp + sha256sum of the live database (%.1f MiB), "
                    "%.1f ms (target <= 1.5x)\n",
                    "kept copies (journal)", median(&Round::kept), ratios[ratios.size() / 2], median(&Round::liveMiB),
                    median(&Round::liveCp) + median(&Round::liveSha));
    }
    std::printf("fixed costs:\n");
    const auto fixed = [&](const char* name, double Round::*field) {
        std::printf("  %-28s %9.1f ms\n", name, median(field));
    };
    fixed("close, live state read", &Round::liveState);
    fixed("open, check, re-key (KDF)", &Round::checkAndRekey);
    fixed("swap", &Round::swap);
    fixed("merge of device state", &Round::merge);
    fixed("projection rebuild", &Round::projections);
    fixed("validated reopen (search)", &Round::reopen);
    fixed("commit and finish", &Round::commit);
    fixed("total", &Round::total);
    std::printf("per round (ms): backup cp, sha256sum, openssl | stage, snapshot, working | live cp, sha256sum | "
                "kept (of it until the last copy is kept; MiB kept)\n");
    for (const Round& r : all)
        std::printf("  %.1f, %.1f, %.1f | %.1f, %.1f, %.1f | %.1f, %.1f | %.1f (%.1f; %.1f MiB)\n", r.cp, r.sha,
                    r.openssl, r.stage, r.snapshot, r.working, r.liveCp, r.liveSha, r.kept, r.keptCopying, r.keptMiB);
    return 0;
}
