/*
 * Builds a running clinic database and a shown window for a test, then takes both down in
 * dependency order. `SetUp` goes from storage to service to messaging to window: the environment
 * is made from the installed launcher and templates, and the screens are made from the
 * environment. Tests push screens on `nav`, or go through `openTile` as a user would, and then
 * read the effects back from the settings, the message log, the recorded URLs or `copied`.
 * `TearDown` runs the other way, because screens and pool work still use the service.
 */
#pragma once

// The messaging screens over the database service's encrypted clinic database and the program's
// own messaging composition, with a recording URL launcher in place of the desktop's and the
// clock set by hand (Thursday 5 February 2026, 10:00 in Kolkata). With HALVYRA_SCREENSHOT_DIR set,
// `shot` renders the window there.

#include "support/local_db_test_features.h"
#include "app/messaging_services.h"
#include "services/appointments/appointment_service.h"
#include "models/doctor_profile.h"
#include "platform/preferences.h"
#include "screens/messaging/appointment_reminders_screen.h"
#include "screens/messaging/central_messaging_dashboard_screen.h"
#include "screens/messaging/messaging_dashboards_screen.h"
#include "screens/messaging/messaging_routes.h"
#include "screens/messaging/messaging_screens_wiring.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_snackbar.h"
#include <QAccessible>
#include <QPointer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <mutex>

// Reports success for each URL, so screens under test take their launched path while nothing
// leaves the process.
class RecordingUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override
    {
        // The lock lets a URL be recorded on one thread while a test reads the list on another.
        std::lock_guard lock(mutex);
        // URLs are kept percent-encoded, so a space in a message is recorded as `%20`; an
        // expectation has to be written in that form.
        asked.append(url.toString(QUrl::FullyEncoded));
        return true;
    }
    QStringList urls()
    {
        std::lock_guard lock(mutex);
        // The copy is made before the lock is released, so the caller can walk it while more URLs
        // arrive.
        return asked;
    }
    std::mutex mutex;
    QStringList asked;
};

// GoogleTest makes a new fixture object for each test, so no test sees the settings, patients or
// recorded URLs of another.
class MessagingScreensFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->setLocal(2026, 2, 5, 10, 0, 0);  // Thursday 5 February 2026, 10:00 in Kolkata
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        // `base` is captured by value because the callbacks outlive this function's locals.
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.clock = clock;
        // `deps` is given away here, but the fixture keeps its own shared pointers to the clock,
        // the preferences and the secure storage, so a test can still move the clock after the
        // service is built.
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        // JSON array text holding the clinic code set above; change the two together.
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        // The same namespace text as in the binding record, so an edit to one belongs in the
        // other.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
        (void)service->getDeviceId();

        // Install comes first because the environment below dereferences the launcher and
        // templates it returns.
        installed = MessagingServices::install(*service, urls);
        appointments = AppointmentService::overLocalDb(*service);
        env = MessagingScreensWiring::forLocalDb(*service, *installed.launcher, *installed.templates, *appointments);
        // Set before any screen is opened, since screens receive the environment when they are
        // constructed. Copied text lands in `copied` instead of the desktop clipboard.
        env.copyText = [this](const QString& text) {
            copied = text;
            return true;
        };
        service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));  // Doctor Setup is an administrator's
        // The clinic phone and the WhatsApp number differ on purpose of comparison: a link with
        // 919822012345 can only have come from the WhatsApp field.
        service->saveSetting(QStringLiteral("doctor_profile"), DoctorProfile()
                                       .with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Mehta"))
                                       .with(DoctorProfile::Field::doctorNameHindi, QStringLiteral("डॉ. मेहता"))
                                       .with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic"))
                                       .with(DoctorProfile::Field::clinicPhone, QStringLiteral("020 2612 3456"))
                                       .with(DoctorProfile::Field::whatsappNumber, QStringLiteral("9822012345"))
                                       .toJson());

        window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        scope = new AppThemeScope(window.get(), 0, false);
        // A blank page lies beneath the first screen a test pushes, so popping that screen still
        // leaves a page in the navigator.
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        // The window goes first, taking its screens with it while the service they use still
        // exists; the next line then delivers events they left queued.
        window.reset();
        QCoreApplication::processEvents();
        // A screen's read still running on the pool (the hub's queue) uses the database: it
        // ends before the database goes.
        QThreadPool::globalInstance()->waitForDone();
        MessagingServices::install(*service, nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    QString patient(const QString& name, const QString& phone)
    {
        return service->patients().createPatient({{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), phone}});
    }
    // `id` names the appointment and `number` the patient it belongs to. Appointments start on the
    // full hour.
    void book(const QString& id, const QString& number, QDate day, int hour)
    {
        AppointmentRecords::NewAppointment a;
        a.id = id;
        a.patientId = number;
        a.date = ClinicDateTime::local(day.year(), day.month(), day.day(), hour);
        // Padded to two digits, so hour 9 gives "09:00" and hour 14 gives "14:00", matching the
        // hour put in `date`.
        a.appointmentTime = QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'));
        const auto binding = service->records().captureBinding();
        // A missing binding marks the test failed and leaves `book` before the insert, but the
        // calling test goes on, as a fatal assertion returns only from its own function.
        ASSERT_TRUE(binding.has_value());
        service->records().appointments().insertAppointment(a, *binding);
    }
    // Each row is message type, target, status. Messages with the same `sent_at` are ordered by
    // target, which keeps expected lists stable.
    QList<QStringList> logRows()
    {
        QList<QStringList> rows;
        for (const SqlRow& row : service->database()->query(
                 QStringLiteral("SELECT message_type, target_id, status FROM message_logs ORDER BY sent_at, target_id")))
            rows.append({row.at(0).toText(), row.at(1).toText(), row.at(2).toText()});
        return rows;
    }
    // The stored text as it is, unparsed; empty when the setting was never saved.
    std::optional<QString> sendLog() { return service->getSetting(QStringLiteral("messaging_send_log_v1")); }

    // Each call pushes a fresh menu on top of whatever is open. The result is null when the opened
    // page is not a `Screen`; with an unknown id the menu itself stays on top.
    template <class Screen>
    Screen* openTile(const QString& id)
    {
        auto* menu = new MessagingDashboardsScreen([this](const MessagingDashboardsScreen::Tile& tile) {
            // `env` is read when the tile opens, so a change a test makes to it beforehand reaches
            // the new screen.
            return MessagingRoutes::build(tile.id, env);
        });
        nav->push(menu);
        for (const auto& tile : MessagingDashboardsScreen::tiles())
            if (tile.id == id)
                menu->open(tile);
        return qobject_cast<Screen*>(nav->topRoute());
    }
    CentralMessagingDashboardScreen* openHub()
    {
        auto* hub = openTile<CentralMessagingDashboardScreen>(QStringLiteral("hub"));
        // Waits for the page and its queue, which load separately. The result of the wait is not
        // checked, so after a timeout the hub is returned still loading.
        if (hub)
            waitUntil([hub] { return !hub->pageLoading() && !hub->queueLoading(); });
        return hub;
    }
    // The message preview open on the window: its dialog, the one text it shows and its buttons.
    struct ShownPreview {
        // Becomes null once the dialog is destroyed. `content` and `buttons` are plain pointers to
        // its descendants, so use them only while this is set.
        QPointer<ClinicalDialog> dialog;
        ClinicalScriptText* content = nullptr;
        QList<ClinicalButton*> buttons;
    };
    ShownPreview shownPreview()
    {
        ShownPreview p;
        p.dialog = window->findChild<ClinicalDialog*>();
        if (!p.dialog)
            return p;
        const QList<ClinicalScriptText*> texts = p.dialog->findChildren<ClinicalScriptText*>();
        // Left null for no text or for several, so a non-null `content` also shows that the
        // preview holds exactly one.
        if (texts.size() == 1)
            p.content = texts.first();
        p.buttons = p.dialog->findChildren<ClinicalButton*>();
        return p;
    }
    // What Ctrl+A selects in a text, as a user selects a message to copy it (nothing when the
    // text cannot be selected).
    static QString selectAllOf(ClinicalTextLabel* text)
    {
        text->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
        return text->selectedText();
    }
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Runs pending events, such as layout and repaint requests, before the window is grabbed.
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    // Declared first because `prefs` takes its path in its own initializer; it is also destroyed
    // last, after the members that keep files in it.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Declared before `service`, which is built from its features, and therefore outlives it.
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    std::shared_ptr<RecordingUrls> urls = std::make_shared<RecordingUrls>();
    MessagingServices::Installed installed;
    std::shared_ptr<AppointmentService> appointments;
    // A test may copy this and change a field, such as a null `db`, to open a screen under failing
    // conditions without touching the shared one.
    MessagingScreensEnvironment env;
    QString copied;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
};
