// The waiting-room display over a day of 300 appointments (300 patients, 120 of them holding a
// token, one in consult): the display's reload as it runs it on the thread pool
// (QueueDisplayScreen::read: the day's rows through AppointmentRecords::getAppointmentsForDate
// with their live patients, then the entry in consult and the next four derived from them)
// beside a bare SELECT of the same rows joined with their patients through Database, in the same
// process, the two alternating; median and p95 in ms over the rounds given as the first argument
// (default 50). Then the display itself, shown offscreen, left idle for the
// seconds given as the second argument (default 60): the process's CPU time over that span as a
// share of one core, printed beside the number of 3-second reloads it made.

#include "runtime/clock.h"
#include "screens/front_desk/queue_display_screen.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "theme/app_theme_scope.h"
#include "utils/clinic_date_time.h"

#include "bench_device.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

struct Stats {
    double median = 0;
    double p95 = 0;
};

Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)]};
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

qsizetype bareRead(Database& db, QDate day)
{
    const auto iso = [](QDate d) { return ClinicDateTime::localMidnight(d).toIsoString(); };
    return db.query(QStringLiteral("SELECT a.*, p.patient_name AS live_name, p.mobile_number AS live_mobile FROM appointments a "
                                   "LEFT JOIN patients p ON p.patient_number = a.patient_id AND p.deleted_at IS NULL "
                                   "WHERE a.deleted_at IS NULL AND a.appointment_date >= ?1 AND a.appointment_date < ?2 "
                                   "ORDER BY a.appointment_date"),
                    {iso(day), iso(day.addDays(1))})
        .size();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

    bench_device::Device device;
    std::unique_ptr<LocalDbService> service = device.service();
    service->init();
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    service->tenantBindingRecords().write(binding);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    (void)service->getDeviceId();

    const QDate today = ClinicDateTime::now(Clock::system()).toLocal().date();
    QList<AppointmentRecords::NewAppointment> bookings;
    for (int i = 0; i < 300; ++i) {
        AppointmentRecords::NewAppointment a;
        a.id = QStringLiteral("appt-%1").arg(i, 4, 10, QLatin1Char('0'));
        a.patientId = service->patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)},
                                                        {QStringLiteral("mobile_number"), QStringLiteral("98%1").arg(10000000 + i)}});
        a.date = ClinicDateTime::local(today.year(), today.month(), today.day(), 8 + (i % 12), (i * 7) % 60);
        bookings.append(a);
    }
    AppointmentRecords& appointments = service->records().appointments();
    appointments.insertAppointments(bookings, *service->records().captureBinding());
    for (int i = 0; i < 120; ++i)
        appointments.issueQueueToken(bookings[i].id);
    appointments.callQueueEntry(bookings[0].id);

    Database& db = *service->database();
    std::vector<double> reload, bare;
    qsizetype rows = 0;
    qsizetype bareRows = 0;
    const auto timeReload = [&] {
        QElapsedTimer t;
        t.start();
        const QueueDisplayScreen::Reading reading = QueueDisplayScreen::read(service.get(), Clock::system());
        reload.push_back(double(t.nsecsElapsed()) / 1e6);
        rows = reading.rows.size();
        if (!reading.serving || reading.next.size() != 4)
            std::printf("unexpected queue\n");
    };
    const auto timeBare = [&] {
        QElapsedTimer t;
        t.start();
        bareRows = bareRead(db, today);
        bare.push_back(double(t.nsecsElapsed()) / 1e6);
    };
    // A and B alternate which goes first, so that neither always runs on a warmer cache.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            timeReload();
            timeBare();
        } else {
            timeBare();
            timeReload();
        }
    }
    const Stats a = summarise(reload);
    const Stats b = summarise(bare);
    std::printf("display reload (%lld rows): median %.2f ms, p95 %.2f ms\n", static_cast<long long>(rows), a.median, a.p95);
    std::printf("bare SELECT    (%lld rows): median %.2f ms, p95 %.2f ms\n", static_cast<long long>(bareRows), b.median, b.p95);
    std::printf("ratio (median): %.2f\n", a.median / b.median);

    OpdQueueScreensEnvironment env;
    env.db = service.get();
    env.bus = service->eventBus();
    env.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    QWidget window;
    new AppThemeScope(&window, 0, false);
    window.resize(1280, 720);
    auto* display = new QueueDisplayScreen(env, &window);
    display->resize(window.size());
    window.show();
    // Settle the first load and paint before the idle span is measured.
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();
    const std::uint64_t ticksBefore = display->timerReloads();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop idle;
    QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    const double seconds = double(wall.elapsed()) / 1000.0;
    std::printf("idle display: %.1f s, CPU %.3f s = %.2f%% of one core, %llu reloads by the 3 s timer, showing token %s\n", seconds,
                cpu, 100.0 * cpu / seconds, static_cast<unsigned long long>(display->timerReloads() - ticksBefore),
                qPrintable(display->servingText()));
    return 0;
}
