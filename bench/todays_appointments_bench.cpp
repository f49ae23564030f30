// Today's appointments over a clinic with 150 patients and 300 appointments today (two each,
// one of them already messaged today), every patient with a later visit booked: the day's load
// as the screen runs it (TodaysAppointmentsDay::read: today's rows with their patients' phones,
// today's counts and the next visit of every patient under one read binding, in day order),
// beside the same three SQL reads (the day's appointments joined with their patients, the
// counts, the later visits of the day's patients) run bare through Database in the same
// process; and the screen itself, shown offscreen at 1280x800, from the start of a reload to
// the painted list. Median and p95 in ms over the rounds given as the argument (default 20).
// With HALVYRA_BENCH_PARTS set, five rounds of the load's parts are printed first (binding,
// day, counts, next visits, binding check).

#include "app/front_desk_services.h"
#include "services/security/privileged_action_guard.h"
#include "app/messaging_services.h"
#include "runtime/clock.h"
#include "screens/front_desk/todays_appointments_day.h"
#include "screens/front_desk/todays_appointments_screen.h"
#include "screens/front_desk/todays_appointments_wiring.h"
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

#include "bench_device.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Seeds a clinic through the service's own record writers, then times the day load, the bare SQL
// and the screen over that same data. The load and the bare reads alternate within one loop, so
// both meet similar conditions, while the screen has a later loop that waits for its settled
// signal. Each loop runs two rounds more than asked and drops the first two; summarise reduces the
// rest to the printed figures. The messaging services go in before the first read and are taken
// out again before the database is closed.
struct Stats {
    double median = 0;
    double p95 = 0;
};

// Takes a copy, so sorting leaves the caller's samples in order. It needs at least one sample,
// which main ensures by running at least one counted round. For 20 samples the median is index 10,
// the upper of the middle two, and p95 is index 1900 / 100 = 19, the largest.
Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)]};
}

// Refuses every launch, so nothing the messaging services do through it opens a program outside
// the bench.
class NoUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override { return false; }
};

// Three gives "?,?,?" and zero gives an empty text, which SQLite accepts inside IN () as a list
// that matches nothing.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(u',');
}

// The three reads, bare: today's live appointments with their patients, today's counts of
// their ids, and the live visits of their patients from today on (the earliest of each patient
// other than its first row of today picked while reading them).
qsizetype bareReads(Database& db, QDate today)
{
    // The appointment bounds are local midnights as written by toIsoString, while the message
    // bounds further down are the same midnights turned to UTC.
    const auto iso = [](QDate d) { return ClinicDateTime::localMidnight(d).toIsoString(); };
    // The test for a deleted patient sits in the join and not in WHERE, so an appointment without
    // a live patient stays in the result with null names. The day is half open: the next midnight
    // belongs to tomorrow.
    const QList<SqlRow> appointments = db.query(
        QStringLiteral("SELECT a.*, p.patient_name AS live_name, p.mobile_number AS live_mobile FROM appointments a "
                       "LEFT JOIN patients p ON p.patient_number = a.patient_id AND p.deleted_at IS NULL "
                       "WHERE a.deleted_at IS NULL AND a.appointment_date >= ?1 AND a.appointment_date < ?2 "
                       "ORDER BY a.appointment_date"),
        {iso(today), iso(today.addDays(1))});
    // The fixed values must stay at the front of both lists, because they are bound to the
    // numbered parameters; the ids gathered below follow them.
    QList<SqlValue> patients{iso(today)};
    QList<SqlValue> ids{QStringLiteral("next_appointment"), ClinicDateTime::localMidnight(today).toUtc().toIsoString(),
                        ClinicDateTime::localMidnight(today.addDays(1)).toUtc().toIsoString()};
    QHash<QString, QString> firstOf;
    for (const SqlRow& row : appointments) {
        const QString patient = row.value(QStringLiteral("patient_id")).toText();
        // The first row met for a patient is remembered and its number is listed once, while every
        // row adds its id: 300 rows of 150 patients give 150 patients and 300 ids.
        if (!firstOf.contains(patient)) {
            firstOf.insert(patient, row.value(QStringLiteral("id")).toText());
            patients.append(patient);
        }
        ids.append(row.value(QStringLiteral("id")).toText());
    }
    // The first three values belong to ?1 to ?3, so 303 values need 300 marks. SQLite numbers a
    // plain ? one above the highest so far, so the first mark takes the fourth value.
    const QList<SqlRow> counts = db.query(
        QStringLiteral("SELECT target_id, COUNT(*) FROM message_logs WHERE deleted_at IS NULL AND message_type = ?1 AND "
                       "sent_at >= ?2 AND sent_at < ?3 AND target_id IN (")
            + placeholders(ids.size() - 3) + QStringLiteral(") GROUP BY target_id"),
        ids);
    // One value leads here, so 151 values need 150 marks. The sort by patient and then date is
    // what lets the loop below take the first fitting row.
    const QList<SqlRow> later = db.query(
        QStringLiteral("SELECT * FROM appointments WHERE deleted_at IS NULL AND appointment_date >= ?1 AND patient_id IN (")
            + placeholders(patients.size() - 1) + QStringLiteral(") ORDER BY patient_id, appointment_date, id"),
        patients);
    QHash<QString, QString> next;
    for (const SqlRow& row : later) {
        const QString patient = row.value(QStringLiteral("patient_id")).toText();
        // Skips the patient's first row of today and keeps the earliest other one. Patient 0 has
        // two bookings today and one next week, so the result is today's other booking and not the
        // later visit.
        if (!next.contains(patient) && firstOf.value(patient) != row.value(QStringLiteral("id")).toText())
            next.insert(patient, row.value(QStringLiteral("id")).toText());
    }
    // Adding up all three results makes the caller's count depend on each of them: the
    // appointments, one row per messaged appointment and one per patient with a next visit.
    return appointments.size() + counts.size() + next.size();
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before the application is built, since Qt picks its platform plugin then. A platform
    // already named in the environment is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // A missing argument gives 20 rounds. Text that is not a number, zero or a negative number
    // gives 1, so there is always a sample to summarise.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    bench_device::Device device;
    std::unique_ptr<LocalDbService> service = device.service();
    service->init();
    // The binding is written ahead of the records because the bulk insert and the message logs
    // below are made under the binding captured from the service.
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    service->tenantBindingRecords().write(binding);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    (void)service->getDeviceId();

    // The day is fixed here for the seeding and the bare reads, while the load is given the
    // present time on each round; the two agree as long as the run stays within one day.
    const QDate today = ClinicDateTime::now(Clock::system()).toLocal().date();
    // Keeps the patient numbers by index for the bookings below. The phones differ by their last
    // digits: index 7 gets 9810000007.
    QStringList numbers;
    for (int i = 0; i < 150; ++i)
        numbers.append(service->patients().createPatient(
            {{QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)},
             {QStringLiteral("mobile_number"), QStringLiteral("98%1").arg(10000000 + i)}}));
    QList<AppointmentRecords::NewAppointment> bookings;
    for (int i = 0; i < 300; ++i) {
        AppointmentRecords::NewAppointment a;
        a.id = QStringLiteral("today-%1").arg(i, 4, 10, QLatin1Char('0'));
        // Indexes wrap at 150, so today-0000 and today-0150 both belong to patient 0.
        a.patientId = numbers[i % 150];
        a.date = ClinicDateTime::localMidnight(today);
        // Every third booking is left without a time, 100 of the 300, so the day holds both kinds.
        // Index 4 gets hour 9 + 4 and minute 28, written 13:28.
        if (i % 3 != 0)
            a.appointmentTime = QStringLiteral("%1:%2").arg(9 + (i % 10), 2, 10, QLatin1Char('0')).arg((i * 7) % 60, 2, 10, QLatin1Char('0'));
        bookings.append(a);
    }
    for (int i = 0; i < 150; ++i) {
        AppointmentRecords::NewAppointment a;
        a.id = QStringLiteral("next-%1").arg(i, 4, 10, QLatin1Char('0'));
        a.patientId = numbers[i];
        // Lands 7 to 26 days ahead, so these rows are outside today's range but inside the read of
        // later visits. Index 25 is 12 days ahead.
        a.date = ClinicDateTime::localMidnight(today.addDays(7 + i % 20));
        a.appointmentTime = QStringLiteral("11:30");
        bookings.append(a);
    }
    service->records().appointments().insertAppointments(bookings, *service->records().captureBinding());
    // Doubling the index logs a message for the even-numbered bookings, today-0000 to today-0298,
    // so half of the day's rows have a count to find.
    for (int i = 0; i < 150; ++i)
        service->records().messageLogs().logMessageOpened(QStringLiteral("today-%1").arg(i * 2, 4, 10, QLatin1Char('0')),
                                                           TodaysAppointmentsDay::kMessageType, service->records().captureBinding());

    MessagingServices::install(*service, std::make_shared<NoUrls>());
    Database& db = *service->database();
    std::vector<double> load, bare, painted;
    qsizetype rows = 0, bareRows = 0;
    for (int r = 0; r < rounds + 2; ++r) {
        QElapsedTimer t;
        t.start();
        const TodaysAppointmentsSnapshot day =
            TodaysAppointmentsDay::read(*service, nullptr, ClinicDateTime::now(Clock::system()), Clock::system());
        // Overwritten on each round, so the printed row counts are those of the last one.
        rows = day.rows.size();
        const double a = t.nsecsElapsed() / 1e6;
        t.restart();
        bareRows = bareReads(db, today);
        const double b = t.nsecsElapsed() / 1e6;
        if (r >= 2) {  // the first rounds warm the page cache and the statements
            load.push_back(a);
            bare.push_back(b);
        }
    }

    if (qEnvironmentVariableIsSet("HALVYRA_BENCH_PARTS")) {
        for (int r = 0; r < 5; ++r) {
            QElapsedTimer t;
            t.start();
            // Kept for the whole round: the next-visit read takes it as its binding, and the last
            // part checks that it is still current.
            const auto bnd = service->records().captureBinding();
            const double c = t.nsecsElapsed() / 1e6;
            t.restart();
            const auto todays = service->records().appointments().getTodaysAppointments();
            const double d = t.nsecsElapsed() / 1e6;
            // Building the id list and the requests falls inside this part, so the counts figure
            // includes that work as well as the query.
            t.restart();
            QStringList ids;
            QList<AppointmentRecords::NextVisitRequest> req;
            QSet<QString> seen;
            for (const auto& row : todays) {
                ids.append(row.value(QStringLiteral("id")).toString());
                const QString p = row.value(QStringLiteral("patient_id")).toString();
                // Only a patient's first row becomes a request, carrying that row's id beside the
                // patient, so 300 rows lead to 150 requests.
                if (!seen.contains(p)) {
                    seen.insert(p);
                    req.append({p, row.value(QStringLiteral("id")).toString()});
                }
            }
            (void)service->records().messageLogs().getMessageSentCounts(ids, TodaysAppointmentsDay::kMessageType);
            const double e = t.nsecsElapsed() / 1e6;
            t.restart();
            (void)service->records().appointments().getNextAppointmentsForVisits(req, *bnd);
            const double f = t.nsecsElapsed() / 1e6;
            t.restart();
            (void)bnd->isCurrent();
            const double g = t.nsecsElapsed() / 1e6;
            std::printf("binding %.2f day %.2f counts %.2f next %.2f check %.2f\n", c, d, e, f, g);
        }
    }
    // The front desk's services over the bench's database, as the composition builds them.
    FrontDeskServices desk(*service, nullptr, PrivilegedActionGuard::instance());
    TodaysAppointmentsEnvironment env = TodaysAppointmentsWiring::forLocalDb(*service, nullptr, desk.appointments(),
                                                                             desk.launcher(), desk.templates());
    // Replaces the holiday source in the wired environment with one that yields null, before the
    // screen is built from it.
    env.holidays = [] { return nullptr; };
    TodaysAppointmentsScreen screen(env);
    new AppThemeScope(&screen, 0, false);
    screen.resize(1280, 800);
    screen.show();
    {
        // Lets the first load finish before any reload is timed. The state is tested before
        // waiting, because a load that has already settled would send no further signal and the
        // wait would not end.
        QEventLoop wait;
        QObject::connect(&screen, &TodaysAppointmentsScreen::settled, &wait, &QEventLoop::quit);
        while (screen.isLoading())
            wait.exec();
    }
    for (int r = 0; r < rounds + 2; ++r) {
        QEventLoop wait;
        // Connected before the reload starts so that the signal cannot be missed. It has to arrive
        // once exec is running, since a quit sent to a loop that is not yet running has no effect.
        QObject::connect(&screen, &TodaysAppointmentsScreen::settled, &wait, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        screen.reload();
        wait.exec();
        // Unlike update, repaint draws before it returns, so the painting falls inside the
        // measured time.
        screen.repaint();  // the list as painted
        if (r >= 2)
            painted.push_back(t.nsecsElapsed() / 1e6);
    }
    const Stats l = summarise(load), b = summarise(bare), p = summarise(painted);
    std::printf("Today: %lld rows (%lld bare rows), %d rounds\n", static_cast<long long>(rows), static_cast<long long>(bareRows),
                rounds);
    std::printf("%-34s %10s %10s\n", "", "median ms", "p95 ms");
    std::printf("%-34s %10.2f %10.2f\n", "day load (TodaysAppointmentsDay)", l.median, l.p95);
    std::printf("%-34s %10.2f %10.2f\n", "same three reads bare (Database)", b.median, b.p95);
    std::printf("%-34s %10.2f %10.2f\n", "reload to painted list (screen)", p.median, p.p95);
    // Compares medians, so single slow rounds weigh little: 3.0 ms against 2.0 ms prints 1.50x.
    std::printf("load / bare: %.2fx\n", l.median / b.median);
    screen.close();
    // Withdraws the services installed earlier while the service and its database are still open;
    // the database is closed last.
    MessagingServices::install(*service, nullptr);
    service->database()->close();
    return 0;
}
