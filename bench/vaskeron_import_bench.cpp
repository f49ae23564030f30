// The earlier system's bundle import of HALVYRA_VASKERON_BENCH_PATIENTS patients (default 2,000)
// with one appointment each, from a plain bundle folder into a fresh encrypted clinic, end to end
// (the bundle check, both readings of the patients table, the writes): the wall time and the time
// per patient, to set beside csv_import_commit_bench's commit of 100,000 patients. Run by hand.
#include "import_media_clinic.h"
#include "vaskeron_bundle_writer.h"
#include "services/legacy_import/vaskeron_import_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool ok = false;
    int patients = qEnvironmentVariable("HALVYRA_VASKERON_BENCH_PATIENTS").toInt(&ok);
    if (!ok || patients <= 0)
        patients = 2000;
    QTemporaryDir dir;
    VaskeronBundleWriter b;
    for (int i = 0; i < patients; ++i) {
        const QString number = QStringLiteral("P%1").arg(100000 + i);
        b.row(QStringLiteral("patients.csv"), {{QStringLiteral("id"), QString::number(i + 1)},
                                               {QStringLiteral("patient_number"), number},
                                               {QStringLiteral("patient_name"), QStringLiteral("Patient %1 Raghavan").arg(i)},
                                               {QStringLiteral("mobile_number"), QString::number(9800000000LL + i)}});
        b.row(QStringLiteral("appointments.csv"), {{QStringLiteral("id"), QStringLiteral("A%1").arg(i)},
                                                   {QStringLiteral("patient_id"), number},
                                                   {QStringLiteral("appointment_date"), QStringLiteral("2025-03-04")}});
    }
    b.writeFolder(dir.filePath(QStringLiteral("bundle")));
    import_media::Clinic clinic(dir.filePath(QStringLiteral("clinic")));
    QElapsedTimer timer;
    timer.start();
    const ImportReport r = VaskeronImportService::instance()->importFrom(dir.filePath(QStringLiteral("bundle")));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("bundle import: %d patients (%d imported, %d failures) in %.2f s: %.2f ms a patient\n", patients,
                r.patients, int(r.failures.size()), seconds, seconds * 1000.0 / patients);
    return r.patients == patients ? 0 : 1;
}
