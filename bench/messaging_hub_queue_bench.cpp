// The messaging hub's "Reminder" queue over a clinic with 200 patients and 400 appointments on
// the day after tomorrow, 100 of them already messaged today: the queue's load as the hub runs it
// (CentralMessagingDashboardScreen::readQueue: the day's appointments with their live patients,
// the dismissals, the live contacts and today's counts under one read binding), beside the same
// three SQL reads (appointments of the day joined with their patients, contacts, counts) run bare
// through Database in the same process; and the hub page itself, shown offscreen at 1280x800,
// from the start of a queue reload to the painted queue. Median and p95 in ms over the rounds
// given as the argument (default 20).

#include "app/front_desk_services.h"
#include "services/security/privileged_action_guard.h"
#include "app/messaging_services.h"
#include "runtime/clock.h"
#include "screens/messaging/central_messaging_dashboard_screen.h"
#include "screens/messaging/messaging_screens_wiring.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/message_log_store.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "theme/app_theme_scope.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_messaging_workspace.h"

#include "bench_device.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Fills a clinic database of its own, then times three loops against it and reduces their samples
// with one summary function. The first loop takes the hub's queue load and the bare reads in turn,
// so both samples of a round meet the same data. The second waits for the page's settled signal
// and forces a repaint; the third rebuilds the workspace without asking for a load. Setup order
// matters: the tenant binding comes first, appointments need the patients' numbers, and the
// message log reuses the appointments' ids.
struct Stats {
    double median = 0;
    double p95 = 0;
};

// Works on its own copy, so the caller's samples keep their order. It needs at least one sample,
// which main's lower limit of one round provides.
Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    // An even count takes the upper of the two middle values. With 20 samples the median is index
    // 10 and p95 is index 19, the slowest round.
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)]};
}

// Refuses every URL, so a launch requested through the messaging services opens nothing on the
// machine running the bench.
class NoUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override { return false; }
};

// Gives "?,?,?" for 3 and an empty string for 0; SQLite accepts the resulting "IN ()" as a list
// that matches nothing.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(u',');
}

// The three reads, bare: the day's live appointments with their patients, the live contacts of
// their patients, today's counts of their ids.
qsizetype bareReads(Database& db, QDate day, QDate today)
{
    // The day is a half-open range from one local midnight to the next, so an appointment at the
    // following midnight belongs to the following day.
    const auto iso = [](QDate d) { return ClinicDateTime::localMidnight(d).toIsoString(); };
    const QList<SqlRow> appointments = db.query(
        QStringLiteral("SELECT a.*, p.patient_name AS live_name, p.mobile_number AS live_mobile FROM appointments a "
                       "LEFT JOIN patients p ON p.patient_number = a.patient_id AND p.deleted_at IS NULL "
                       "WHERE a.deleted_at IS NULL AND a.appointment_date >= ?1 AND a.appointment_date < ?2 "
                       "ORDER BY a.appointment_date"),
        {iso(day), iso(day.addDays(1))});
    QList<SqlValue> patients;
    // The list opens with the message type and the two bounds of today, which fill ?1 to ?3.
    // SQLite numbers a bare "?" one above the highest number so far, so the appointment ids
    // appended below bind from ?4 on.
    QList<SqlValue> ids{QStringLiteral("reminder"), ClinicDateTime::localMidnight(today).toUtc().toIsoString(),
                        ClinicDateTime::localMidnight(today.addDays(1)).toUtc().toIsoString()};
    QSet<QString> seen;
    for (const SqlRow& row : appointments) {
        // Trimmed and upper-cased to agree with UPPER(TRIM(patient_number)) in the contacts query.
        // The set keeps a patient with two appointments from being bound twice: 400 appointments
        // give 200 numbers.
        const QString patient = row.value(QStringLiteral("patient_id")).toText().trimmed().toUpper();
        if (!seen.contains(patient)) {
            seen.insert(patient);
            patients.append(patient);
        }
        ids.append(row.value(QStringLiteral("id")).toText());
    }
    const QList<SqlRow> contacts = db.query(
        QStringLiteral("SELECT patient_number, patient_name, mobile_number FROM patients WHERE deleted_at IS NULL AND "
                       "UPPER(TRIM(patient_number)) IN (")
            + placeholders(patients.size()) + u')',
        patients);
    const QList<SqlRow> counts = db.query(
        QStringLiteral("SELECT target_id, COUNT(*) FROM message_logs WHERE deleted_at IS NULL AND message_type = ?1 AND "
                       "sent_at >= ?2 AND sent_at < ?3 AND target_id IN (")
            + placeholders(ids.size() - 3) + QStringLiteral(") GROUP BY target_id"),
        ids);
    return appointments.size() + contacts.size() + counts.size();
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to be set before QApplication is constructed, because that is when Qt picks its platform
    // plugin. A value set by the caller wins over offscreen.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Text that is no number makes atoi return 0, which becomes one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    bench_device::Device device;
    std::unique_ptr<LocalDbService> service = device.service();
    service->init();
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    service->tenantBindingRecords().write(binding);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    (void)service->getDeviceId();

    // Taken once for the seeded data and the bare reads, while readQueue is handed the clock
    // itself. The two describe the same day as long as the run does not cross midnight.
    const QDate today = ClinicDateTime::now(Clock::system()).toLocal().date();
    const QDate day = today.addDays(2);
    QStringList numbers;
    for (int i = 0; i < 200; ++i)
        numbers.append(service->patients().createPatient(
            {{QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)},
             {QStringLiteral("mobile_number"), QStringLiteral("98%1").arg(10000000 + i)}}));
    QList<AppointmentRecords::NewAppointment> bookings;
    for (int i = 0; i < 400; ++i) {
        AppointmentRecords::NewAppointment a;
        a.id = QStringLiteral("appt-%1").arg(i, 4, 10, QLatin1Char('0'));
        // Appointments i and i + 200 share a patient, so each patient has two. Patient 0 gets
        // 09:00 from i = 0 and 09:20 from i = 200, as 1400 % 60 is 20.
        a.patientId = numbers[i % 200];
        a.date = ClinicDateTime::local(day.year(), day.month(), day.day(), 9 + (i % 10), (i * 7) % 60);
        bookings.append(a);
    }
    service->records().appointments().insertAppointments(bookings, *service->records().captureBinding());
    // Every fourth appointment, appt-0000 to appt-0396, is logged. The zero padding must match the
    // ids made above, or the counts would find no target.
    for (int i = 0; i < 100; ++i)
        service->records().messageLogs().logMessageOpened(QStringLiteral("appt-%1").arg(i * 4, 4, 10, QLatin1Char('0')),
                                                           QStringLiteral("reminder"), service->records().captureBinding());

    MessagingServices::install(*service, std::make_shared<NoUrls>());
    Database& db = *service->database();
    std::vector<double> load, bare, painted;
    qsizetype entries = 0;
    qsizetype rows = 0;
    // Two extra rounds run first and are dropped, so the number of samples equals the rounds asked
    // for.
    for (int r = 0; r < rounds + 2; ++r) {
        QElapsedTimer t;
        t.start();
        // The returned queue is a temporary that dies at the end of this statement, so freeing it
        // is part of the measured time.
        entries = CentralMessagingDashboardScreen::readQueue(*service, QStringLiteral("Reminder"), Clock::system()).size();
        const double a = t.nsecsElapsed() / 1e6;
        t.restart();
        rows = bareReads(db, day, today);
        const double b = t.nsecsElapsed() / 1e6;
        if (r >= 2) {  // the first rounds warm the page cache and the statements
            load.push_back(a);
            bare.push_back(b);
        }
    }

    // The front desk's services over the bench's database, as the composition builds them.
    FrontDeskServices desk(*service, nullptr, PrivilegedActionGuard::instance());
    MessagingScreensEnvironment env =
        MessagingScreensWiring::forLocalDb(*service, desk.launcher(), desk.templates(), desk.appointments());
    CentralMessagingDashboardScreen hub(env);
    new AppThemeScope(&hub, 0, false);
    hub.resize(1280, 800);
    hub.show();
    {
        // The signal is connected before the flags are read, and they are read again after each
        // wake-up, as one settled signal may arrive while the other load is still running.
        QEventLoop wait;
        QObject::connect(&hub, &CentralMessagingDashboardScreen::settled, &wait, &QEventLoop::quit);
        if (hub.pageLoading() || hub.queueLoading())
            wait.exec();
        while (hub.pageLoading() || hub.queueLoading())
            wait.exec();
    }
    for (int r = 0; r < rounds + 2; ++r) {
        QEventLoop wait;
        QObject::connect(&hub, &CentralMessagingDashboardScreen::settled, &wait, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        hub.loadPatientsForType(QStringLiteral("Reminder"));
        // Relies on settled arriving from the event loop, after loadPatientsForType has returned:
        // a quit sent before exec has no effect on it.
        wait.exec();
        // repaint() paints before it returns, whereas update() would merely queue the paint and
        // leave it outside the measured time.
        hub.workspace()->repaint();  // the queue as painted
        if (r >= 2)
            painted.push_back(t.nsecsElapsed() / 1e6);
    }
    std::vector<double> rebuild;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        // The workspace gets its own options back, so the sample covers the widget's rebuild and
        // paint with unchanged content. No warm-up is dropped here, since the loop above has
        // already painted the page.
        hub.workspace()->setOptions(hub.workspace()->options());
        hub.workspace()->repaint();
        rebuild.push_back(t.nsecsElapsed() / 1e6);
    }
    const Stats w = summarise(rebuild);
    std::printf("workspace rebuild and paint: %.2f ms median\n", w.median);
    const Stats l = summarise(load), b = summarise(bare), p = summarise(painted);
    std::printf("Reminder queue: %lld entries (%lld bare rows), %d rounds\n", static_cast<long long>(entries),
                static_cast<long long>(rows), rounds);
    std::printf("%-34s %10s %10s\n", "", "median ms", "p95 ms");
    std::printf("%-34s %10.2f %10.2f\n", "hub queue load (readQueue)", l.median, l.p95);
    std::printf("%-34s %10.2f %10.2f\n", "same three reads bare (Database)", b.median, b.p95);
    std::printf("%-34s %10.2f %10.2f\n", "reload to painted queue (page)", p.median, p.p95);
    // A ratio of the two medians, not the median of per-round ratios.
    std::printf("load / bare: %.2fx\n", l.median / b.median);
    // The page closes and the launcher is taken out while the database is still open; the database
    // goes last.
    hub.close();
    MessagingServices::install(*service, nullptr);
    service->database()->close();
    return 0;
}
