// A recall quick reply's booking whose program is killed (SIGKILL) after the appointment was
// written and while the confirmation chat is being opened, before anything is logged, then
// started again, twenty times over one device folder: every booked appointment is there with
// its sync outbox event, none is there without it, and no message-log row was written for a
// chat that never opened. Each start is a process of its own.

#include "support/local_db_test_features.h"
#include "app/messaging_services.h"
#include "platform/preferences.h"
#include "screens/messaging/recall_booking_reply.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_service.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// One test plays three parts, chosen by the child-process role. With no role it is the parent,
// which launches the others over a shared folder and compares the numbers they print. As "start"
// it opens the clinic database, books through the recall reply and dies inside the URL launcher.
// As "count" it opens the same folder in a new process and prints three totals. The parent learns
// what happened only from the printed markers and from whether the child finished, so markers are
// flushed as they are written.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// Passed to the child so that it runs this same test. It must match the suite and test name at the
// bottom of the file, or the child would never reach its role.
const char* const kTestName = "RecallBookingKillTest.KilledBeforeTheConfirmationOpensEachAppointmentKeepsItsOutboxEvent";
// Saturday 7 February 2026 04:30 UTC; the runs are 5 s apart.
constexpr std::int64_t kStartMs = 1'770'438'600'000LL;

// Kills the process at the moment the chat would open. SIGKILL cannot be caught, so no destructor,
// rollback or buffered write gets a chance to tidy up, and the return is there for the signature
// alone.
class DyingUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override
    {
        std::printf("OPENING\n");
        // Output sent to the parent is buffered and would be lost with the process, so the marker
        // is pushed out before the kill.
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
        return true;
    }
};

// Builds the services by hand over the shared folder, makes sure there is a patient, then books.
// On the expected path it never returns, because the launcher ends the process during
// RecallBookingReply::run.
void childStart()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    auto clock = std::make_shared<SettableClock>(Instant::fromMillis(qEnvironmentVariable("HALVYRA_NOW_MS").toLongLong()));
    LocalDbService::Dependencies deps;
    // Secrets are kept in a file inside the folder, so the next process finds what it needs to
    // open the same encrypted database.
    deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
    deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
    ClinicalDataRoot::Options o;
    o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
    o.documents = [folder] { return folder + QStringLiteral("/documents"); };
    QDir().mkpath(folder + QStringLiteral("/documents"));
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
    auto factory = std::make_shared<DatabaseFactory>();
    deps.factoryProvider = [factory] { return factory; };
    deps.clock = clock;
    deps.schema = LocalDbSchemaAdapter::create();
    AppEventBus bus;
    deps.eventBus = &bus;
    LocalDbTestFeatures dbFeatures;
    LocalDbService service(std::move(deps), dbFeatures.features());
    // Must be worked out before init, which opens the database. Asked afterwards, the file would
    // be there on the first run too and no patient would be created.
    const bool fresh = !QFileInfo::exists(folder + QStringLiteral("/support/clinic_local.db"));
    service.init();
    QString number;
    // The first run ties the device to a clinic and creates the patient. Later runs find both in
    // the folder and skip this.
    if (fresh) {
        TenantBindingRecord record;
        record.clinicCode = QStringLiteral("CLINIC7");
        record.tenantNamespace = kTenant;
        service.tenantBindingRecords().write(record);
        service.saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        (void)service.getDeviceId();
        number = service.patients().createPatient(
            {{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")}, {QStringLiteral("mobile_number"), QStringLiteral("9876500081")}});
    } else {
        // Just one run creates a patient, so the first row is that patient and LIMIT 1 needs no
        // ordering.
        number = service.database()->queryValue(QStringLiteral("SELECT patient_number FROM patients LIMIT 1")).toText();
    }
    const MessagingServices::Installed messaging = MessagingServices::install(service, std::make_shared<DyingUrls>());
    AppointmentService::Dependencies d;
    d.records = [&service]() -> AppointmentRecords* { return &service.records().appointments(); };
    d.captureBinding = [&service] { return service.records().captureBinding(); };
    d.getPatient = [&service](const QString& id) { return service.patients().reader().getPatient(id); };
    // The hand-off does nothing here, so the counts rest on what booking itself writes to the
    // database.
    d.handOff = [](const JsonObject&) {};
    d.clock = clock;
    AppointmentService booking(std::move(d));
    // Without a binding nothing can be booked. Returning before the BOOKING marker makes the
    // parent stop at its first check.
    const auto binding = service.records().captureBinding();
    if (!binding)
        return;
    std::printf("BOOKING\n");
    std::fflush(stdout);
    // Each run asks for the same patient, day and status. The parent expects one more appointment
    // each time, so repeated requests must not be merged.
    const RecallBookingReply::Request request{number, QStringLiteral("Asha Rao"), QStringLiteral("9876500081"), QDate(2026, 2, 9),
                                              QStringLiteral("confirmed"), QStringLiteral("whatsapp_recall_all")};
    const RecallBookingReply::Result result = RecallBookingReply::run(service, *messaging.launcher, booking, *binding, request);
    // Printed only if run comes back, which means that the chat was never opened. The value then
    // shows in the parent's failure output.
    std::printf("END=%d\n", int(result.end));
    std::fflush(stdout);
    MessagingServices::install(service, nullptr);
    service.database()->close();
}

// The folder's database, opened once more, for the counts.
struct Counts {
    qint64 appointments = -1;
    qint64 events = -1;
    qint64 logs = -1;
};

// Opens the folder the way a restarted program would, including whatever recovery the database
// needs after the kill, and prints one NAME=value line per total for field to read.
void childCount()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    LocalDbService::Dependencies deps;
    deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
    deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
    ClinicalDataRoot::Options o;
    o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
    o.documents = [folder] { return folder + QStringLiteral("/documents"); };
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
    auto factory = std::make_shared<DatabaseFactory>();
    deps.factoryProvider = [factory] { return factory; };
    deps.schema = LocalDbSchemaAdapter::create();
    LocalDbTestFeatures dbFeatures;
    LocalDbService service(std::move(deps), dbFeatures.features());
    service.init();
    Database& db = *service.database();
    // Limited to appointments carrying the recall reply's own note, so the total covers this kind
    // of booking.
    std::printf("APPOINTMENTS=%lld\n",
                static_cast<long long>(db.queryValue(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE notes = ?"),
                                                     {QString::fromLatin1(RecallBookingReply::kNotes)})
                                           .toInteger()));
    std::printf("EVENTS=%lld\n",
                static_cast<long long>(
                    db.queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'appointment'")).toInteger()));
    std::printf("LOGS=%lld\n",
                static_cast<long long>(db.queryValue(QStringLiteral("SELECT COUNT(*) FROM message_logs")).toInteger()));
    std::fflush(stdout);
    db.close();
}

// Reads one total out of a child's output. In "APPOINTMENTS=3" followed by a newline the name
// starts at 0, the value at 0 + 12 + 1 = 13 and the newline is at 14, so one character is taken. A
// missing name gives -1, which no real count can equal.
qint64 field(const QString& out, const QString& name)
{
    const qsizetype at = out.indexOf(name + u'=');
    if (at < 0)
        return -1;
    const qsizetype from = at + name.size() + 1;
    return out.mid(from, out.indexOf(u'\n', from) - from).toLongLong();
}

}  // namespace

TEST(RecallBookingKillTest, KilledBeforeTheConfirmationOpensEachAppointmentKeepsItsOutboxEvent)
{
    // The roles are handled first, so a child never falls through to the loop below and starts
    // children of its own.
    if (TestChildProcess::role() == QStringLiteral("start")) {
        childStart();
        return;
    }
    if (TestChildProcess::role() == QStringLiteral("count")) {
        childCount();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    // One folder for all twenty rounds: each start works on what the earlier killed ones left
    // behind, so damage from any round shows up in the later ones.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    for (int i = 0; i < 20; ++i) {
        // The clock moves on 5 seconds a round, so round 0 runs at the start time and round 19
        // runs 95 seconds later.
        const auto run = TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("start"),
                                               {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
                                                {QStringLiteral("HALVYRA_NOW_MS"), QString::number(kStartMs + i * 5'000)}});
        // Fatal, because without this marker the child failed during setup and the counts would
        // say nothing about the kill.
        ASSERT_TRUE(run.output.contains(QStringLiteral("BOOKING"))) << run.output.toStdString();
        // Booked, counted, then killed while WhatsApp was being opened: nothing logged.
        EXPECT_FALSE(run.finished) << run.output.toStdString();
        // Shows that the process died in the launcher. An earlier crash would also leave it
        // unfinished, but without this marker.
        EXPECT_TRUE(run.output.contains(QStringLiteral("OPENING"))) << run.output.toStdString();
        // Counted in a separate process that does finish, so the parent never holds the database
        // open while a child uses it.
        const auto counted = TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("count"),
                                                   {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder}});
        ASSERT_TRUE(counted.passed()) << counted.output.toStdString();
        const qint64 appointments = field(counted.output, QStringLiteral("APPOINTMENTS"));
        // Round 0 expects 1 and round 19 expects 20. A booking lost in any round, or written
        // twice, breaks the sequence from then on.
        EXPECT_EQ(appointments, i + 1) << counted.output.toStdString();
        // Compared with the appointments and not with i + 1, so this failure points at an
        // appointment without its event or an event without its appointment.
        EXPECT_EQ(field(counted.output, QStringLiteral("EVENTS")), appointments) << counted.output.toStdString();
        EXPECT_EQ(field(counted.output, QStringLiteral("LOGS")), 0) << counted.output.toStdString();
    }
}
