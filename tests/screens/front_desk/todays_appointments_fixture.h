/*
 * Builds a working clinic before a test and takes it apart afterwards. SetUp opens a database
 * service in a temporary folder, writes the binding, settings and doctor profile, installs the
 * record services around a recording launcher, and ends with the screen environment and a window
 * whose navigator takes the screens. Tests seed visits through the booking helpers, drive a
 * screen, then read the recorded URLs, the copied text, the snackbar messages or the tables. Hooks
 * let a test change the clinic's state in the middle of a send. The teardown order matters,
 * because work on pool threads may still use the services.
 */
#pragma once

// A clinic for today's appointments and the waitlist screen: the database service over an
// encrypted database in a temporary folder, the program's record services and messaging
// composition with a recording URL launcher, the holidays of this device, the clock set by
// hand (TZ=Asia/Kolkata) and a window with the navigator.

#include "app/front_desk_services.h"
#include "support/local_db_test_features.h"
#include "app/local_db_composition.h"
#include "app/messaging_services.h"
#include "models/doctor_profile.h"
#include "platform/preferences.h"
#include "screens/front_desk/todays_appointments_wiring.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/appointments/clinic_holiday_service.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/message_template_service.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "support/snackbar_recorder.h"

#include <QThreadPool>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace front_desk_test {

// Opens nothing: it stores the encoded URL and reports success, so the calling code goes on as if
// the external program had started.
class RecordingUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override
    {
        // The hook runs before the lock is taken and before the URL is stored, so it may block
        // while urls() stays callable from another thread. The mutex does not guard the hook
        // itself; set or clear it while no opening is under way.
        if (duringOpen)
            duringOpen();
        std::lock_guard lock(mutex);
        asked.append(url.toString(QUrl::FullyEncoded));
        return true;
    }
    QStringList urls()
    {
        // The caller gets a copy made under the lock and can read it while another thread appends.
        std::lock_guard lock(mutex);
        return asked;
    }
    std::function<void()> duringOpen;
    std::mutex mutex;
    QStringList asked;
};

class FrontDeskClinic : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->setLocal(2025, 3, 14, 8, 30);  // Friday 14 March 2025 (Holi), 08:30 in Kolkata
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        // Captured by value, because these functions may be called long after SetUp and its locals
        // are gone.
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.clock = clock;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        TenantBindingRecord binding;
        // The record and the setting below carry the same namespace; keep the two equal when
        // changing either.
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
        (void)service->getDeviceId();

        // The environment further down is wired to the appointments, launcher and templates of
        // this object, so it is released in TearDown only after the window and the pool's work are
        // gone.
        frontDesk = LocalDbComposition::installRecordServices(*service, urls);
        service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));  // Doctor Setup is an administrator's
        service->saveSetting(QStringLiteral("doctor_profile"), DoctorProfile()
                                                                  .with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Mehta"))
                                                                  .with(DoctorProfile::Field::doctorNameHindi, QStringLiteral("डॉ. मेहता"))
                                                                  .with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic"))
                                                                  .with(DoctorProfile::Field::clinicAddress, QStringLiteral("12 MG Road, Pune"))
                                                                  .with(DoctorProfile::Field::clinicPhone, QStringLiteral("020 2612 3456"))
                                                                  .with(DoctorProfile::Field::whatsappNumber, QStringLiteral("9822012345"))
                                                                  .toJson());
        // This year's holidays are stored, so the yearly fetch has nothing to do.
        service->database()->execute(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS clinic_holidays (date TEXT PRIMARY KEY, name TEXT NOT NULL, year INTEGER NOT NULL)"));
        // The year has to be the one the clock was set to above.
        service->saveSetting(ClinicHolidayService::kFetchedYearsSetting, QStringLiteral("2025"));
        ClinicHolidayService::Dependencies h;
        h.db = service.get();
        h.clock = clock;
        holidays = std::make_unique<ClinicHolidayService>(std::move(h));

        PatientScreensEnvironment::install(PatientScreensWiring::forLocalDb(*service));
        env = TodaysAppointmentsWiring::forLocalDb(*service, holidays.get(), frontDesk->appointments(), frontDesk->launcher(),
                                                   frontDesk->templates());
        // Looks the pointer up at the time of the call, so after the holidays are reset this gives
        // null and not a dangling pointer.
        env.holidays = [this] { return holidays.get(); };
        // Takes the place of the clipboard and reports that the copy succeeded.
        env.copyText = [this](const QString& text) {
            copied = text;
            return true;
        };
        // A test can step in at the moment the templates are asked for. The wired function is
        // copied first, because the new lambda would call itself if it went through env.templates.
        auto inner = env.templates;
        env.templates = [this, inner]() -> MessageTemplateService& {
            if (beforeHandOff)
                beforeHandOff();
            return inner();
        };

        window = std::make_unique<QWidget>();
        snacks = new SnackbarRecorder(window.get());
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        scope = new AppThemeScope(window.get(), 0, false);
        // An empty page at the bottom of the stack gives a popped screen something to return to.
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        // The window goes first so its screens can start no more work; then queued events run and
        // the pool drains, and after that the services are released.
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();  // the page's reads end before the clinic goes
        // Waits for the holiday work before its service is destroyed, since that service holds a
        // plain pointer to the database service.
        if (holidays)
            holidays->ensureCurrentYear().wait();
        holidays.reset();
        // Installs once more without the recording launcher. The call takes the service by
        // reference, so it has to come before the service is reset.
        LocalDbComposition::installRecordServices(*service, nullptr);
        frontDesk.reset();
        PatientScreensEnvironment::install({});
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    QString patient(const QString& name, const QString& phone)
    {
        // The returned patient number is what book() expects as its second argument.
        return service->patients().createPatient({{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), phone}});
    }
    // A visit on the day; a negative hour books no time (the date stays at midnight).
    QString book(const QString& id, const QString& number, QDate day, int hour = -1, int minute = 0)
    {
        AppointmentRecords::NewAppointment a;
        a.id = id;
        a.patientId = number;
        a.date = ClinicDateTime::local(day.year(), day.month(), day.day());
        // Both parts are padded to two digits: hour 9 alone is stored as "09:00", 10 and 30 as
        // "10:30". With a negative hour the minute is ignored.
        if (hour >= 0)
            a.appointmentTime = QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
        const auto binding = service->records().captureBinding();
        EXPECT_TRUE(binding.has_value());
        service->records().appointments().insertAppointment(a, *binding);
        return id;
    }
    void holiday(QDate day, const QString& name)
    {
        // The date is the primary key in SetUp's table, so a second holiday on the same day is
        // rejected.
        service->database()->execute(QStringLiteral("INSERT INTO clinic_holidays (date, name, year) VALUES (?, ?, ?)"),
                                     {day.toString(Qt::ISODate), name, qint64(day.year())});
    }
    // The database is being rebound (a tenant change) while set.
    void rebinding(bool on) { service->commitPath().setTenantBindingTransitionActive(on); }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {})
    {
        return service->database()->queryValue(sql, args).toInteger();
    }
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // The next message shown since the last one waited for is this text: the recorder keeps
    // each message as it is shown, so a snackbar that closed itself on a busy loop still counts.
    bool snackShown(const QString& text)
    {
        // The search starts after the last match, so an older message with the same text cannot
        // satisfy a later wait. With messages A, B, A, asking for B moves the position to 2 and
        // asking for A then finds the third. Messages passed over are given up; a miss leaves the
        // position alone, which makes the call fit for polling.
        const QStringList& all = snacks->messages();
        for (qsizetype i = snacksSeen; i < all.size(); ++i) {
            if (all.at(i) == text) {
                snacksSeen = i + 1;
                return true;
            }
        }
        return false;
    }

    // Declared first for two reasons: the initialiser of prefs reads its path, and members are
    // destroyed in reverse order, so the folder is removed last.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Has to stay above the service, which is built from these features and must be destroyed
    // before them.
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    std::shared_ptr<RecordingUrls> urls = std::make_shared<RecordingUrls>();
    std::unique_ptr<ClinicHolidayService> holidays;
    std::unique_ptr<FrontDeskServices> frontDesk;
    TodaysAppointmentsEnvironment env;
    std::function<void()> beforeHandOff;
    QString copied;
    std::unique_ptr<QWidget> window;
    SnackbarRecorder* snacks = nullptr;  // owned by the window
    // Index in the recorder's list where snackShown starts its next search; a match moves it
    // forward.
    qsizetype snacksSeen = 0;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
};

}  // namespace front_desk_test
