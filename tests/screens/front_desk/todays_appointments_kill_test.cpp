// Outcomes recorded in a loop by a program that is killed (SIGKILL) at a moment of its own
// choosing, ten times over one device folder: after each start every appointment holds either
// the status it had before the change under way or the new one, and its newest sync event
// carries that same status, never a status without its event. Each start is a process of its own.

#include "app/front_desk_services.h"
#include "support/local_db_test_features.h"
#include "app/local_db_composition.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_service.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

// Written to both the binding record and the settings on the first start, so that the two agree.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// The parent hands this name to the child process so that it runs the test below. It must stay
// equal to the suite and test name in the TEST line.
const char* const kTestName = "TodaysAppointmentsKillTest.AKilledOutcomeLeavesTheOldOrTheNewStatusWithItsEvent";
// Visits lie five minutes apart from 10:00, so ten of them end at 10:45. More than twelve would
// produce the time 10:60.
constexpr int kVisits = 10;
// The loop picks from this list modulo 4, so its length and that number change together. The
// status "scheduled", which the parent expects at first, is not among them.
const char* const kOutcomes[] = {"done", "arrived", "cancelled", "no_show"};

// The database service of one start over the device folder.
std::unique_ptr<LocalDbService> openDevice(const QString& folder, AppEventBus& bus, std::shared_ptr<SettableClock> clock)
{
    // Used by the killed process and by the checking parent alike. Secrets and preferences are
    // files in the folder, so the next process can read what the last one left. The service gets a
    // pointer to the bus, so the caller must declare the bus before the service.
    LocalDbService::Dependencies deps;
    deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
    deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
    ClinicalDataRoot::Options o;
    o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
    o.documents = [folder] { return folder + QStringLiteral("/documents"); };
    // Also creates the device folder itself, since mkpath makes missing parents and the parent
    // process passes a path it has not created.
    QDir().mkpath(folder + QStringLiteral("/documents"));
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
    auto factory = std::make_shared<DatabaseFactory>();
    deps.factoryProvider = [factory] { return factory; };
    deps.clock = std::move(clock);
    deps.schema = LocalDbSchemaAdapter::create();
    deps.eventBus = &bus;
    // Outlives every service of the process.
    static LocalDbTestFeatures dbFeatures;
    auto service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
    service->init();
    return service;
}

QString visitId(int i) { return QStringLiteral("visit-%1").arg(i); }

// One start: the day's visits booked on the first, then outcomes recorded round and round
// through the booking service until the kill the start was given lands.
void childStart()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int round = qEnvironmentVariable("HALVYRA_KILL_ROUND").toInt();
    auto clock = std::make_shared<SettableClock>();
    // Round 3 runs at 09:03, so a later start has a later time. Nothing moves the clock within a
    // start.
    clock->setLocal(2025, 3, 14, 9, round);
    AppEventBus bus;
    // Has to be asked before the service is opened; afterwards the file could no longer tell a
    // first start from a later one.
    const bool fresh = !QFileInfo::exists(folder + QStringLiteral("/support/clinic_local.db"));
    std::unique_ptr<LocalDbService> service = openDevice(folder, bus, clock);
    if (fresh) {
        TenantBindingRecord record;
        record.clinicCode = QStringLiteral("CLINIC7");
        record.tenantNamespace = kTenant;
        service->tenantBindingRecords().write(record);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        (void)service->getDeviceId();
        for (int i = 0; i < kVisits; ++i) {
            AppointmentRecords::NewAppointment a;
            a.id = visitId(i);
            a.patientId = QStringLiteral("P%1").arg(100 + i);
            a.date = ClinicDateTime::local(2025, 3, 14);
            a.appointmentTime = QStringLiteral("10:%1").arg(i * 5, 2, 10, QLatin1Char('0'));
            service->records().appointments().insertAppointment(a, *service->records().captureBinding());
        }
    }
    const std::unique_ptr<FrontDeskServices> frontDesk = LocalDbComposition::installRecordServices(*service, nullptr);
    // Printed after the bookings, and the kill is armed later still, so no start is killed by its
    // own timer with the folder half booked.
    std::printf("READY\n");
    std::fflush(stdout);
    const int killAfterMs = qEnvironmentVariable("HALVYRA_KILL_AFTER_MS").toInt();
    // The bound merely ends a run whose kill never lands; the parent then sees a finished process
    // and fails its check.
    for (int n = 0; n < 1'000'000; ++n) {
        // The kill is armed once one change has been recorded, however slow the machine.
        if (n == 1)
            std::thread([killAfterMs] {
                // Sleeping on a separate thread leaves the loop recording, so the signal can land
                // at any point of a change. SIGKILL cannot be caught: no destructor runs and the
                // database is not closed.
                std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
                ::kill(::getpid(), SIGKILL);
            }).detach();
        const QString id = visitId(n % kVisits);
        // The outcome moves on after a full pass over the visits, and its starting point moves on
        // with the round. In round 1, n = 23 gives visit-3 and index (2 + 1) % 4 = 3, "no_show".
        const QString status = QString::fromLatin1(kOutcomes[(n / kVisits + round) % 4]);
        // TRY goes out before the change and SET after it returns, so a change cut off midway
        // shows as a TRY without its SET. Both are flushed, because a kill discards what is still
        // buffered.
        std::printf("TRY %s %s\n", qPrintable(id), qPrintable(status));
        std::fflush(stdout);
        frontDesk->appointments().updateAppointmentStatus(id, status);
        std::printf("SET %s %s\n", qPrintable(id), qPrintable(status));
        std::fflush(stdout);
    }
}

}  // namespace

TEST(TodaysAppointmentsKillTest, AKilledOutcomeLeavesTheOldOrTheNewStatusWithItsEvent)
{
    // Parent and child run the same test body. In the child this branch does the recording and
    // returns before the checks.
    if (TestChildProcess::role() == QStringLiteral("start")) {
        childStart();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    QHash<QString, QString> confirmed;  // the status each visit held at the last check
    for (int i = 0; i < kVisits; ++i)
        confirmed.insert(visitId(i), QStringLiteral("scheduled"));
    // With the multiline option, ^ and $ match at the line breaks inside the collected output.
    static const QRegularExpression line(QStringLiteral("^(TRY|SET) (\\S+) (\\S+)$"), QRegularExpression::MultilineOption);
    for (int round = 0; round < 10; ++round) {
        // The delay grows from 40 ms in round 0 to 373 ms in round 9, so the kills fall at
        // different points over the same folder.
        const TestChildProcess::Result result =
            TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("start"),
                                  {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
                                   {QStringLiteral("HALVYRA_KILL_ROUND"), QString::number(round)},
                                   {QStringLiteral("HALVYRA_KILL_AFTER_MS"), QString::number(40 + 37 * round)}});
        ASSERT_TRUE(result.output.contains(QStringLiteral("READY"))) << result.output.toStdString();
        EXPECT_FALSE(result.finished) << "killed while recording";
        // What the start reported: per visit the last change it saw committed, and the one under
        // way when it died (committed or not).
        QHash<QString, QString> pending;
        int sets = 0;
        for (auto it = line.globalMatch(result.output); it.hasNext();) {
            const auto m = it.next();
            // A SET moves the visit from pending to confirmed. After "TRY visit-3 done", "SET
            // visit-3 done", "TRY visit-4 done", visit-3 is confirmed and visit-4 is still
            // pending.
            if (m.captured(1) == QLatin1String("TRY")) {
                pending.insert(m.captured(2), m.captured(3));
            } else {
                confirmed.insert(m.captured(2), m.captured(3));
                pending.remove(m.captured(2));
                ++sets;
            }
        }
        EXPECT_GT(sets, 0) << "round " << round;

        AppEventBus bus;
        auto clock = std::make_shared<SettableClock>();
        clock->setLocal(2025, 3, 14, 12);
        std::unique_ptr<LocalDbService> service = openDevice(folder, bus, clock);
        Database& db = *service->database();
        for (int i = 0; i < kVisits; ++i) {
            const QString id = visitId(i);
            const QString status = db.queryValue(QStringLiteral("SELECT status FROM appointments WHERE id = ?"), {id}).toText();
            // Events may share a created_at, so the rowid decides which of them is the newest.
            const QString payload = db.queryValue(QStringLiteral("SELECT payload FROM drive_outbox WHERE entity_type = 'appointment' "
                                                                 "AND entity_id = ? AND action = 'upsert' "
                                                                 "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                                                  {id})
                                        .toText();
            // An empty payload parses to an empty object, so a missing event yields an empty
            // status and fails the comparison with the real one.
            const QString evented = QJsonDocument::fromJson(payload.toUtf8()).object().value(QStringLiteral("status")).toString();
            // Two answers are right: the last status reported by SET, or the pending one, because
            // the commit can land just before the kill stops the SET line.
            EXPECT_TRUE(status == confirmed.value(id) || (pending.contains(id) && status == pending.value(id)))
                << "round " << round << ' ' << id.toStdString() << ": " << status.toStdString() << " (last committed "
                << confirmed.value(id).toStdString() << ')';
            EXPECT_EQ(evented, status) << "round " << round << ' ' << id.toStdString() << ": the newest event";
            // The stored status becomes the baseline. Without this, a change that was committed
            // but never reported would look wrong in the next round if that start did not reach
            // the visit.
            confirmed.insert(id, status);
        }
        // Closed before the next round's process opens the same file.
        service->database()->close();
    }
}
