#include "app/boot_trace.h"
#include "platform/preferences.h"
#include "app/registry_runtime_wiring.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/auth_wrapper.h"
#include "screens/app_root_view.h"
#include "screens/clinical_startup_failure_screen.h"
#include "screens/component_gallery_screen.h"
#include "app/compose.h"
#include "app/front_desk_services.h"
#include "app/halvyra_main.h"
#include "screens/meltaris_app.h"
#include "screens/settings/settings_environment.h"
#include "screens/settings/settings_screen.h"
#include "screens/front_desk/opd_queue_screen.h"
#include "screens/front_desk/queue_display_screen.h"
#include "screens/front_desk/queue_display_window.h"
#include "screens/sync_diagnostics/sync_diagnostics_environment.h"
#include "screens/sync_setup_screen.h"
#include "services/home/home_dashboard_data.h"
#include "services/patients/patient_records.h"
#include "services/registry/registry_loopback_listener.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_key_functions.h"
#include "support/fake_google_server.h"
#include "support/fake_registry_server.h"
#include "support/test_browser.h"
#include "support/test_certificate_authority.h"
#include "services/clinical_data_root.h"
#include "services/clinical_file_save.h"
#include "services/clinical_startup_notices.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_service.h"
#include "services/stock/stock_store.h"
#include "services/storage_path_manager.h"
#include "services/media/clinical_media_store.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "screens/messaging/messaging_dashboards_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "storage/cipher_workers.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/wait_until.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/professional_bill_view.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QTimer>
#include <QMainWindow>
#include <QPointer>
#include <QThreadPool>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <future>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

// A device whose key holder reports no hardware-backed keys: start-up degrades.
class SoftwareOnlyKeys final : public DeviceKeyGateway {
public:
    DeviceCryptoCapabilities capabilities() override
    {
        DeviceCryptoCapabilities c;
        c.failureReason = QStringLiteral("No hardware-backed key store on this device.");
        return c;
    }
    DevicePublicKeyBundle ensureKeyBundle() override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    QByteArray signDeviceMessage(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    UserPresenceSignature signWithUserPresence(QByteArrayView, const QString&, std::chrono::microseconds) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
};

// A device with hardware-backed keys as the registry wants them on this platform: P-256 signing
// and agreement keys and an RS256 presence key (made once; RSA generation is slow).
class EnrollingKeys final : public DeviceKeyGateway {
public:
    EnrollingKeys() : _rsa(rsa()) {}
    DeviceCryptoCapabilities capabilities() override
    {
        DeviceCryptoCapabilities c;
        c.supported = true;
        c.hardwareBacked = true;
        c.userPresenceAlgorithm = UserPresenceAlgorithm::rs256;
        return c;
    }
    DevicePublicKeyBundle ensureKeyBundle() override
    {
        const QByteArray signing = P256PublicKey::forScalar(scalar(1)).spki();
        const QByteArray agreement = P256PublicKey::forScalar(scalar(2)).spki();
        const QByteArray presence = presenceSpki();
        return DevicePublicKeyBundle(signing, agreement, presence, keyIdForSpki(signing, _crypto),
                                     keyIdForSpki(agreement, _crypto), keyIdForSpki(presence, _crypto),
                                     UserPresenceAlgorithm::rs256, 1);
    }
    QByteArray signDeviceMessage(QByteArrayView message) override { return P256Ecdsa::signDeterministic(scalar(1), message); }
    UserPresenceSignature signWithUserPresence(QByteArrayView input, const QString&, std::chrono::microseconds) override
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _rsa);
        std::size_t len = 0;
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        QByteArray signature(qsizetype(len), '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        return UserPresenceSignature(UserPresenceAlgorithm::rs256, keyIdForSpki(presenceSpki(), _crypto),
                                     signature.left(qsizetype(len)));
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("not used"));
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("not used")); }

private:
    static EVP_PKEY* rsa()
    {
        static EVP_PKEY* key = EVP_RSA_gen(2048);
        return key;
    }
    static QByteArray scalar(int n)
    {
        QByteArray s(32, '\0');
        s[0] = 0x11;
        s[31] = char(n);
        return s;
    }
    QByteArray presenceSpki() const
    {
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(_rsa, &out);
        QByteArray der(reinterpret_cast<const char*>(out), n);
        OPENSSL_free(out);
        return der;
    }
    EVP_PKEY* _rsa;
    PointyCastleProtocolV2Crypto _crypto;
};

const QStringList kNormalStart{
    "binding", "theme", "splash", "bootstrap", "device-crypto", "device-crypto-degraded", "database",
    "database-root-migration", "database-root", "database-key", "database-open", "migrations", "registry",
    "registry-not-configured", "drive-sync-not-configured", "lan-sync-not-configured", "media", "ui", "ui-shown",
};

// The device-crypto step ends before the database opens, so every stage keeps its place.
::testing::AssertionResult isNormalStart(const QStringList& stages)
{
    if (stages != kNormalStart)
        return ::testing::AssertionFailure() << "stages " << stages.join(u' ').toStdString();
    return ::testing::AssertionSuccess();
}

// This process's threads as "name/id", without the thread pool's (they wait for work and
// expire on their own; a thread started from a pool task carries their name too).
QStringList runningThreads()
{
    QStringList out;
    for (const QFileInfo& task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(task.filePath() + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        if (name != QLatin1String("Thread (pooled)"))
            out.append(name + u'/' + task.fileName());
    }
    return out;
}

// The threads running now that were not running in `before`, as text.
std::string threadsStartedSince(const QStringList& before)
{
    QStringList out;
    for (const QString& t : runningThreads())
        if (!before.contains(t))
            out.append(t);
    return out.join(u' ').toStdString();
}

// One device (data root, secure storage, preferences) started as often as a test needs.
class HalvyraMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedTemp = qgetenv("TEMP");
        qputenv("TEMP", dir.path().toUtf8());
        for (const auto& n : ClinicalStartupNotices::notices())
            ClinicalStartupNotices::dismiss(n.id);
    }
    void TearDown() override
    {
        stop();
        ClinicalMediaStore::bind(nullptr);
        qputenv("TEMP", savedTemp);
        BootTrace::resetForTesting();
    }

    // A new process as far as start-up knows: a fresh trace, service, window and main.
    AppStartupDisposition start(SupabaseConfig registry = {}, std::function<void(ClinicalServiceInitializers&)> adjust = nullptr)
    {
        stop();
        BootTrace::resetForTesting();
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        holders = std::make_unique<RegistryRuntimeHolders>();
        window = std::make_unique<QMainWindow>();
        // The program's composition over this device's platform parts.
        Platform platform;
        platform.window = window.get();
        platform.database.secureStorage = secure;
        platform.database.preferences = prefs;
        platform.database.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        platform.database.factoryProvider = [f = factory] { return f; };
        platform.database.schema = LocalDbSchemaAdapter::create();
        platform.secureStorage = secure;
        platform.deviceKeys = deviceKeys ? deviceKeys : std::make_shared<SoftwareOnlyKeys>();
        platform.registry = std::move(registry);
        platform.registryHolders = holders.get();
        platform.browser = browser;
        platform.googleLoopbackPort = googleLoopbackPort;
        HalvyraMain::Options options;
        options.adjustInitializers = std::move(adjust);
        options.openRoute = openRoute;
        options.observeShutdown = shutdownObserver;
        main = new HalvyraMain(window.get(), std::move(options));
        main->showSplash();
        std::unique_ptr<ClinicServices> services = compose(platform);
        service = services->sharedDatabase();
        main->start(std::move(services));
        EXPECT_NE(qobject_cast<QWidget*>(main->rootView()->root()), nullptr) << "the splash shows at once";
        EXPECT_EQ(main->rootView()->root()->objectName(), QStringLiteral("clinical-boot-splash"));
        if (!awaitStartUp)
            return AppStartupDisposition::initializationFailed;
        waitUntil([this] { return main->disposition().has_value(); });
        return *main->disposition();
    }

    void stop()
    {
        QPointer<HalvyraMain> owner(main);
        window.reset();  // the main and its screens go with the window
        // Leaving the gate stops the transports off the UI thread; that call reads the registry
        // holders, which this fixture frees next.
        if (owner)
            owner->finishAuthorizationCalls();
        // A gate pass still running reads the database and the holders too.
        QThreadPool::globalInstance()->waitForDone();
        main = nullptr;
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // What the composition gave the home dashboard.
    std::shared_ptr<HomeDashboardData> homeData() const
    {
        MeltarisApp* app = main ? main->clinicalApp() : nullptr;
        return app ? app->callbacks().home : nullptr;
    }

    QStringList traceStages() const
    {
        QFile file(dir.path() + QStringLiteral("/halvyra-startup-log.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(lines.value(0), QStringLiteral("Halvyra startup"));
        QStringList stages;
        for (qsizetype i = 1; i < lines.size(); ++i)
            stages.append(lines[i].mid(lines[i].indexOf(QStringLiteral("ms  ")) + 4));
        return stages;
    }

    QString rootName() const { return main->rootView()->root()->objectName(); }

    QTemporaryDir dir;
    QByteArray savedTemp;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    // The composition's database service, kept past the main to look at what it left.
    std::shared_ptr<LocalDbService> service;
    std::unique_ptr<RegistryRuntimeHolders> holders;
    std::unique_ptr<QMainWindow> window;
    QString openRoute;
    std::shared_ptr<DeviceKeyGateway> deviceKeys;
    std::shared_ptr<ExternalUrlLauncher> browser;
    std::optional<quint16> googleLoopbackPort;
    std::function<void(const QString& step)> shutdownObserver;
    bool awaitStartUp = true;  // start() returns once the start-up has its answer
    HalvyraMain* main = nullptr;
};

TEST_F(HalvyraMainTest, DegradedDeviceCryptoStillOpensTheGateAndTheTraceHoldsEveryStageInOrder)
{
    // A diagnostic left from before: start-up installs the dental runtime, whose install resets
    // the store room's cut-over state.
    StockStore::setMigrationDiagnostic(QStringLiteral("paused"));
    const AppStartupDisposition disposition = start();
    const std::optional<QString> diagnostic = StockStore::migrationDiagnostic();
    StockStore::resetCutOverState();
    ASSERT_EQ(disposition, AppStartupDisposition::clinical);
    EXPECT_EQ(diagnostic, std::nullopt);
    EXPECT_TRUE(isNormalStart(traceStages()));
    MeltarisApp* app = main->clinicalApp();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("access-gate"));
    EXPECT_FALSE(app->currentMode().has_value());

    // The gate reports its first painted frame.
    QSignalSpy painted(main, &HalvyraMain::gatePainted);
    window->show();
    waitUntil([&] { return painted.count() > 0; });

    // "/home" opens the gate again; the later screens are named placeholders; unknown names are refused.
    EXPECT_TRUE(app->pushNamed(QStringLiteral("/home")));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("access-gate"));
    // Sync diagnostics is a screen of its own.
    EXPECT_TRUE(app->pushNamed(QStringLiteral("/sync-diagnostics")));
    EXPECT_EQ(app->navigator()->topRoute()->property("route").toString(), QStringLiteral("/sync-diagnostics"));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("sync-diagnostics"));
    {
        // The program's composition hands the screen Drive access, Drive sync and the erasure
        // clean-up: none of them reads as a service this build lacks.
        ASSERT_TRUE(app->callbacks().syncDiagnostics);
        const SyncDiagnosticsEnvironment diagnostics = *app->callbacks().syncDiagnostics;
        for (const auto& [port, wired] : std::initializer_list<std::pair<const char*, bool>>{
                 {"driveStatus", bool(diagnostics.driveStatus)},
                 {"driveSyncServicePending", bool(diagnostics.driveSyncServicePending)},
                 {"driveLastUploadError", bool(diagnostics.driveLastUploadError)},
                 {"driveClientState", bool(diagnostics.driveClientState)},
                 {"forceDriveSync", bool(diagnostics.forceDriveSync)},
                 {"writeDriveDiagnosticEvent", bool(diagnostics.writeDriveDiagnosticEvent)},
                 {"flushPendingDriveEvents", bool(diagnostics.flushPendingDriveEvents)},
                 {"publishDriveSnapshot", bool(diagnostics.publishDriveSnapshot)},
                 {"erasureMediaQueueHealth", bool(diagnostics.erasureMediaQueueHealth)}})
            EXPECT_TRUE(wired) << port;
        if (diagnostics.erasureMediaQueueHealth)
            EXPECT_TRUE(diagnostics.erasureMediaQueueHealth().loaded);
        // This device has not set up Drive sync: a forced sync fails rather than reporting a scan.
        if (diagnostics.forceDriveSync)
            EXPECT_ANY_THROW(diagnostics.forceDriveSync());
    }
    // The recall and referral message setups are screens of their own.
    EXPECT_TRUE(app->pushNamed(QStringLiteral("/recall-message-setup")));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("recall-message-setup-screen"));
    EXPECT_TRUE(app->pushNamed(QStringLiteral("/refer-setup")));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("refer-message-setup-screen"));
    // Home's "Open the store room" opens the store room through the cut-over gate.
    app->openFromHome(QStringLiteral("store-room"));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("inventory-cutover-gate"));
    EXPECT_TRUE(app->navigator()->topRoute()->findChild<QWidget*>(QStringLiteral("stock-screen")));
    app->openFromHome(QStringLiteral("inventory-ledger"));
    // A page that is not in this version says so in the clinic's words, never by its name.
    const auto shownTexts = [&] {
        QStringList texts;
        for (auto* label : app->navigator()->topRoute()->findChildren<ClinicalTextLabel*>())
            texts.append(label->text());
        return texts.join(u'\n');
    };
    EXPECT_TRUE(shownTexts().contains(QStringLiteral("This part of Halvyra cannot be opened in this version"))) << shownTexts().toStdString();
    EXPECT_FALSE(shownTexts().contains(QStringLiteral("inventory-ledger")));
    EXPECT_FALSE(shownTexts().contains(QStringLiteral("build")));
    // Home's hero ("IN TODAY'S LIST") opens today's appointments.
    app->openFromHome(QStringLiteral("todays-appointments"));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("todays-appointments"));
    EXPECT_EQ(app->navigator()->topRoute()->property("route").toString(), QStringLiteral("/todays-appointments"));
    EXPECT_FALSE(app->pushNamed(QStringLiteral("/nowhere")));
    // The billing dashboard is a screen of its own.
    EXPECT_TRUE(app->pushNamed(QStringLiteral("/billing")));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("billing-dashboard"));
    EXPECT_EQ(MeltarisApp::routeNames().size(), 18);
    // The patient record hub's bill form and billing history open over the same service.
    PatientHubLaunch billed;
    billed.patientNumber = QStringLiteral("P1");
    billed.patientName = QStringLiteral("Asha Rao");
    billed.patientRow = JsonObject{{QStringLiteral("patient_number"), JsonValue(QStringLiteral("P1"))}};
    for (const auto& [screen, object] : {std::pair{PatientHubScreen::billForm, "billing-form"},
                                         std::pair{PatientHubScreen::billHistory, "billing-history"}}) {
        const PatientHubLauncher& entry = PatientHubLaunchers::entry(screen);
        ASSERT_TRUE(entry.open) << object;
        QWidget* page = entry.open(billed);
        ASSERT_NE(page, nullptr) << object;
        app->navigator()->push(page);
        EXPECT_EQ(app->navigator()->topRoute()->objectName(), QString::fromLatin1(object));
        EXPECT_TRUE(app->navigator()->maybePop());
    }

    // Home's "Queue" opens the OPD queue; its display opens in a window of its own and leaves the
    // queue where it was; Escape closes the display alone.
    app->openFromHome(QStringLiteral("queue"));
    auto* queue = qobject_cast<OpdQueueScreen*>(app->navigator()->topRoute());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->property("route").toString(), QStringLiteral("/queue"));
    queue->showDisplay();
    QPointer<QueueDisplayWindow> display = QueueDisplayWindow::current();
    ASSERT_FALSE(display.isNull());
    EXPECT_TRUE(display->isWindow());
    EXPECT_NE(display->window(), app->window());
    EXPECT_EQ(app->navigator()->topRoute(), queue);
    queue->showDisplay();
    EXPECT_EQ(QueueDisplayWindow::current(), display.data()) << "one display at a time";
    display->display()->closeDisplay();
    waitUntil([&] { return display.isNull(); });
    EXPECT_EQ(app->navigator()->topRoute(), queue);
    EXPECT_TRUE(app->navigator()->maybePop());

    // Home's "Search" reaches the clinical search and "Patients" the patient directory.
    app->openFromHome(QStringLiteral("search"));
    EXPECT_EQ(app->navigator()->topRoute()->property("route").toString(), QStringLiteral("/clinical-search"));
    app->openFromHome(QStringLiteral("patients"));
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("patient-directory"));

    // A save placed from a worker thread (the import's review CSV, an export) asks the desktop's
    // own save dialog; here the user closes it without choosing.
    QString asked;
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            asked = dialog->windowTitle();
            dialog->reject();
        }
    });
    user.start();
    QFuture<ClinicalFileSaveResult> saving = QtConcurrent::run([] {
        return ClinicalFileSave::bytes(QByteArray("a,b\r\n"), QStringLiteral("Save Rejected Patient Rows"),
                                       QStringLiteral("rows.csv"), {QStringLiteral("csv")});
    });
    waitUntil([&] { return saving.isFinished(); });
    EXPECT_EQ(saving.result().status(), ClinicalFileSaveStatus::cancelled) << saving.result().message().value_or(QString()).toStdString();
    EXPECT_EQ(asked, QStringLiteral("Save Rejected Patient Rows"));
}

// Home's "Patient communication" opens the messaging menu, whose tiles open their screens over
// the program's own services ("Today's follow-ups" the front desk's day, no placeholder page).
TEST_F(HalvyraMainTest, PatientCommunicationOpensTheMessagingMenuOverTheInstalledServices)
{
    ASSERT_EQ(start(), AppStartupDisposition::clinical);
    MeltarisApp* app = main->clinicalApp();
    ASSERT_NE(app, nullptr);
    app->openFromHome(QStringLiteral("messaging"));
    auto* menu = qobject_cast<MessagingDashboardsScreen*>(app->navigator()->topRoute());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->tileCards().size(), 11);
    for (const auto& [id, object] : std::initializer_list<std::pair<const char*, const char*>>{
             {"hub", "messaging-hub"}, {"reminders", "appointment-reminders"}, {"booking_qr", "booking-qr-screen"},
             {"reschedule", "reschedule-notice-screen"}, {"recall", "recall-all-screen"}, {"review_referral", "recall-five-star-screen"},
             {"birthdays", "birthday-screen"}, {"five_star", "five-star-screen"}, {"recall_rules", "recall-rules-screen"},
             {"service_recovery", "service-recovery-screen"}, {"follow_ups", "todays-appointments"}}) {
        for (const auto& tile : MessagingDashboardsScreen::tiles())
            if (tile.id == QLatin1String(id))
                menu->open(tile);
        EXPECT_EQ(app->navigator()->topRoute()->objectName(), QString::fromLatin1(object)) << id;
        EXPECT_TRUE(app->navigator()->maybePop());
        EXPECT_EQ(app->navigator()->topRoute(), menu);
    }
    // The screens that have routes, by their routes.
    for (const auto& [route, object] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/booking-requests", "booking-qr-screen"}, {"/reschedule-notices", "reschedule-notice-screen"},
             {"/recall-all", "recall-all-screen"}, {"/recall-five-star", "recall-five-star-screen"}}) {
        EXPECT_TRUE(app->pushNamed(QString::fromLatin1(route)));
        EXPECT_EQ(app->navigator()->topRoute()->objectName(), QString::fromLatin1(object)) << route;
        EXPECT_TRUE(app->navigator()->maybePop());
    }
    // A five-star rating on the patient record hub opens the same review queue.
    const PatientHubLauncher& reviewQueue = PatientHubLaunchers::entry(PatientHubScreen::reviewQueue);
    ASSERT_TRUE(reviewQueue.open);
    QWidget* queue = reviewQueue.open(PatientHubLaunch());
    ASSERT_NE(queue, nullptr);
    app->navigator()->push(queue);
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("five-star-screen"));
    EXPECT_TRUE(app->navigator()->maybePop());
    // The composition installed the guardrails over this database: a readable number is allowed.
    EXPECT_EQ(MessagingConsentService::instance().evaluate(QStringLiteral("9876543210")), MessagingSendVerdict::allowed);
    ASSERT_NE(main->services()->frontDesk(), nullptr);
    EXPECT_EQ(main->services()->frontDesk()->launcher().hosts().webClient, QStringLiteral("web.whatsapp.com"));
}

// "--design-gallery" opens the component gallery over the gate: every surface on sample data, in
// either palette, and Back returns to the gate.
TEST_F(HalvyraMainTest, TheComponentGalleryOpensOverTheGate)
{
    openRoute = QStringLiteral("/design-gallery");
    ASSERT_EQ(start(), AppStartupDisposition::clinical);
    MeltarisApp* app = main->clinicalApp();
    ASSERT_NE(app, nullptr);
    auto* gallery = qobject_cast<ComponentGalleryScreen*>(app->navigator()->topRoute());
    ASSERT_NE(gallery, nullptr);
    EXPECT_EQ(gallery->property("route").toString(), QStringLiteral("/design-gallery"));
    window->show();
    EXPECT_NE(gallery->surfaceWidget()->findChild<ClinicalTextField*>(), nullptr) << "the components page first";
    gallery->showSurface(ComponentGalleryScreen::Surface::table);
    EXPECT_NE(gallery->surfaceWidget()->findChild<ClinicalDataTable*>(), nullptr);
    gallery->showSurface(ComponentGalleryScreen::Surface::bill);
    EXPECT_NE(qobject_cast<ProfessionalBillView*>(gallery->surfaceWidget()), nullptr);
    const bool wasDark = AppTheme::of(gallery->surfaceWidget()).isDark();
    gallery->setDark(!wasDark);
    EXPECT_EQ(AppTheme::of(gallery->surfaceWidget()).isDark(), !wasDark);
    EXPECT_EQ(AppTheme::of(app).isDark(), wasDark) << "the gallery's palette stays its own";
    EXPECT_TRUE(app->navigator()->maybePop());
    EXPECT_EQ(app->navigator()->topRoute()->objectName(), QStringLiteral("access-gate"));
    EXPECT_TRUE(app->pushNamed(QStringLiteral("/design-gallery")));
    EXPECT_NE(qobject_cast<ComponentGalleryScreen*>(app->navigator()->topRoute()), nullptr);
}

TEST_F(HalvyraMainTest, ASecondStartReopensTheSameEncryptedClinic)
{
    ASSERT_EQ(start(), AppStartupDisposition::clinical);
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    // The home dashboard's administrator standing is read from the program's database.
    EXPECT_FALSE(homeData()->isCurrentUserAdmin());
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    EXPECT_TRUE(homeData()->isCurrentUserAdmin());
    const std::optional<SecureBuffer> key = secure->read(QStringLiteral("tessaro._sqlite_db_key"));
    ASSERT_TRUE(key.has_value());
    const QString dbFile = dir.path() + QStringLiteral("/support/clinic_local.db");

    ASSERT_EQ(start(), AppStartupDisposition::clinical);
    EXPECT_TRUE(isNormalStart(traceStages())) << "the trace is rewritten from its first line";
    // Without a registry there is no account move to offer.
    EXPECT_FALSE(main->clinicalApp()->callbacks().settings->accountMove);
    EXPECT_EQ(service->getSetting(QStringLiteral("device_name")), QStringLiteral("Front desk"));
    // The first main went with its window: the standing is the second one's database's.
    EXPECT_TRUE(homeData()->isCurrentUserAdmin());
    service->removeSetting(QStringLiteral("is_admin"));
    EXPECT_FALSE(homeData()->isCurrentUserAdmin());
    const std::optional<SecureBuffer> again = secure->read(QStringLiteral("tessaro._sqlite_db_key"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(QByteArray(again->constChars(), qsizetype(again->size())), QByteArray(key->constChars(), qsizetype(key->size())))
        << "the stored key opened it; none was minted";
    EXPECT_TRUE(ClinicalStartupNotices::notices().isEmpty());

    QFile file(dbFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_NE(file.read(16), QByteArray("SQLite format 3\0", 16)) << "the file on disk is encrypted";
}

TEST_F(HalvyraMainTest, AFailedMigrationEndsOnTheFailureScreenWithMigrationsLast)
{
    bool mediaRan = false;
    const AppStartupDisposition d = start({}, [&](ClinicalServiceInitializers& init) {
        const auto original = init.migrations;
        init.migrations = [original] {
            original();
            throw StateError(QStringLiteral("migration_failed"));
        };
        const auto media = init.media;
        init.media = [&mediaRan, media] {
            mediaRan = true;
            media();
        };
    });
    EXPECT_EQ(d, AppStartupDisposition::initializationFailed);
    EXPECT_EQ(rootName(), QStringLiteral("clinical-startup-failure-screen"));
    const QStringList stages = traceStages();
    ASSERT_FALSE(stages.isEmpty());
    EXPECT_EQ(stages.last(), QStringLiteral("migrations"));
    EXPECT_FALSE(stages.contains(QStringLiteral("registry")));
    EXPECT_FALSE(mediaRan);
}

TEST_F(HalvyraMainTest, ACleartextRegistryOriginIsRefusedAndStartUpSaysWhereItStopped)
{
    SupabaseConfig registry;
    registry.origin = QStringLiteral("http://registry.example.test");
    registry.anonKey = registry.pinnedAnonKey = QStringLiteral("anon-key");
    registry.googleClientId = QStringLiteral("client");
    EXPECT_EQ(start(registry), AppStartupDisposition::initializationFailed);
    EXPECT_EQ(rootName(), QStringLiteral("clinical-startup-failure-screen"));
    EXPECT_EQ(traceStages().last(), QStringLiteral("registry"));
    EXPECT_FALSE(holders->runtime());
}

TEST_F(HalvyraMainTest, AConfiguredRegistryIsWiredAndAConfirmedPassThatCannotStartSyncSaysSo)
{
    SupabaseConfig registry;
    registry.origin = QStringLiteral("https://registry.example.test");
    registry.anonKey = registry.pinnedAnonKey = QStringLiteral("anon-key");
    registry.googleClientId = QStringLiteral("client");
    ASSERT_EQ(start(registry), AppStartupDisposition::clinical);
    ASSERT_TRUE(holders->runtime() && holders->lifecycle() && holders->authorizedRuntime());
    EXPECT_FALSE(traceStages().contains(QStringLiteral("registry-not-configured")));
    // Settings' clinic account move is wired to the registry.
    EXPECT_TRUE(main->clinicalApp()->callbacks().settings->registryRuntime);
    EXPECT_TRUE(main->clinicalApp()->callbacks().settings->accountMove);

    // No Google session yet: the lease cannot be taken, the pass ends without a failure, and the
    // shell is told that sync did not start.
    MeltarisApp* app = main->clinicalApp();
    ASSERT_NE(app, nullptr);
    // The gate's own first pass applies its outcome too; let it end first, or its mode can land
    // after the one applied here.
    auto* gate = qobject_cast<AuthWrapper*>(app->navigator()->topRoute());
    ASSERT_NE(gate, nullptr);
    waitUntil([&] { return !gate->isValidationRunning(); });
    bool done = false;
    std::exception_ptr failure;
    app->applyAuthorization(ClinicOperatingMode::registryGoverned, [&](std::exception_ptr f) {
        failure = f;
        done = true;
    });
    waitUntil([&] { return done; });
    EXPECT_FALSE(failure);
    EXPECT_EQ(app->currentMode(), ClinicOperatingMode::registryGoverned);
    const QList<ClinicalStartupNotice> notices = ClinicalStartupNotices::notices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].id, QStringLiteral("sync-transports-not-started"));
}

// The clinic's registry and Google's sign-in on loopback, and a device that enrols through the
// setup screen, is closed, and is started again with nothing but what it stored.
// The program's end: the last window closes, the event loop returns, and the window goes with
// the program's stack. Before the window has gone the services are stopped in their order (no
// authorization call left running, the transports stopped, the background tasks ended), and the
// main goes with the window at once (no event loop is left to delete it later): every thread it
// started has ended, and then the database is closed.
TEST_F(HalvyraMainTest, TheProgramsEndStopsEveryServiceInOrderAndEndsEveryThreadBeforeTheDatabaseCloses)
{
    // The process's own helpers, started once for every database (the page cipher's workers).
    CipherWorkers::instance();
    SupabaseConfig configured;
    configured.origin = QStringLiteral("https://registry.example.test");
    configured.anonKey = configured.pinnedAnonKey = QStringLiteral("anon-key");
    configured.googleClientId = QStringLiteral("client");
    for (const auto& [what, registry] : {std::pair{"no registry", SupabaseConfig{}}, std::pair{"a registry", configured}}) {
        SCOPED_TRACE(what);
        const QStringList before = runningThreads();
        QStringList steps;
        int tasksAtClose = -1;
        shutdownObserver = [&](const QString& step) {
            steps.append(step);
            if (step == QLatin1String("database"))
                tasksAtClose = QThreadPool::globalInstance()->activeThreadCount();
        };
        ASSERT_EQ(start(registry), AppStartupDisposition::clinical);
        EXPECT_NE(threadsStartedSince(before), "") << "the main runs threads of its own";
        AuthWrapper* gate = nullptr;
        waitUntil([&] { return (gate = window->findChild<AuthWrapper*>()) && !gate->isValidationRunning(); });
        QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        EXPECT_EQ(steps, (QStringList{QStringLiteral("authorization"), QStringLiteral("transports"),
                                      QStringLiteral("background")}))
            << "stopped as the loop ended, the window still there";
        EXPECT_FALSE(holders->runtime() || holders->lifecycle() || holders->authorizedRuntime())
            << "the registry's objects went before the transports they reach";
        const QPointer<HalvyraMain> owner(main);
        window.reset();
        ASSERT_TRUE(owner.isNull()) << "the main went with the window";
        EXPECT_EQ(steps, (QStringList{QStringLiteral("authorization"), QStringLiteral("transports"),
                                      QStringLiteral("background"), QStringLiteral("database")}));
        EXPECT_EQ(tasksAtClose, 0);
        // Every thread the main started was joined before the database closed. A joined QThread
        // leaves the system's list of threads a moment after its wait returned: waited for here.
        waitUntil([&] { return threadsStartedSince(before).empty(); });
        EXPECT_FALSE(service->database()->isOpen());
        main = nullptr;
        shutdownObserver = nullptr;
        UiTask::closing() = false;
    }
}

// Closing the window: the screens, which hold subscriptions to the LAN service and the other
// services (home's access requests), go before those services do; the database closes last.
TEST_F(HalvyraMainTest, ClosingTheWindowLetsTheScreensGoBeforeTheServices)
{
    QStringList steps;
    shutdownObserver = [&](const QString& step) { steps.append(step); };
    ASSERT_EQ(start(), AppStartupDisposition::clinical);
    AuthWrapper* gate = nullptr;
    waitUntil([&] { return (gate = window->findChild<AuthWrapper*>()) && !gate->isValidationRunning(); });
    QObject::connect(main->rootView(), &QObject::destroyed, [&steps] { steps.append(QStringLiteral("screens")); });
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    const QPointer<HalvyraMain> owner(main);
    window.reset();
    ASSERT_TRUE(owner.isNull()) << "the main went with the window";
    EXPECT_EQ(steps.join(u',').toStdString(), "authorization,transports,background,screens,database");
    main = nullptr;
    shutdownObserver = nullptr;
    UiTask::closing() = false;
}

// The window closed while the splash still shows (the database is still opening): the start-up
// ends before the services stop, and the main still goes with the window, stopping them in
// order and closing the database.
TEST_F(HalvyraMainTest, ClosingTheWindowDuringTheSplashStillStopsTheServicesInOrder)
{
    QStringList steps;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shutdownObserver = [&](const QString& step) {
        steps.append(step);
        if (step == QLatin1String("transports"))
            release.set_value();
    };
    awaitStartUp = false;
    start({}, [released](ClinicalServiceInitializers& init) {
        init.database = [inner = init.database, released] {
            released.wait();
            inner();
        };
    });
    awaitStartUp = true;
    EXPECT_EQ(rootName(), QStringLiteral("clinical-boot-splash"));
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    EXPECT_FALSE(main->disposition().has_value()) << "the loop ended before the start-up's answer came";
    const QPointer<HalvyraMain> owner(main);
    window.reset();
    ASSERT_TRUE(owner.isNull()) << "the main went with the window";
    EXPECT_EQ(steps.join(u',').toStdString(), "authorization,transports,background,database");
    main = nullptr;
    shutdownObserver = nullptr;
    UiTask::closing() = false;
}

TEST_F(HalvyraMainTest, AnEnrolledClinicStartsAgainSignedInConfirmedAbleToWriteAndConnectsDrive)
{
    const QString clinic = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString bootstrap = QStringLiteral("Ym9vdHN0cmFwLWNvZGUtb2YtY2xpbmljLTQwMS0xMjM");
    FakeRegistryServer registryServer;
    FakeGoogleServer google;
    FakeRegistryServer::EnrollmentClinic enrolment{clinic, QStringLiteral("22222222-2222-4222-8222-222222222222"),
                                                   QStringLiteral("CLINIC-401-JOIN"), bootstrap, QString()};
    registryServer.addEnrollmentClinic(enrolment);
    registryServer.followSystemClock();
    google.setAccount(enrolment.googleSubject, enrolment.googleEmail);
    google.setClock(&Clock::system());
    QFile ca(dir.path() + QStringLiteral("/ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(TestCertificateAuthority::shared().caCertificatePem());
    ca.close();
    SupabaseConfig registry;
    registry.origin = registryServer.origin();
    registry.anonKey = registry.pinnedAnonKey = registryServer.anonKey();
    registry.googleClientId = QLatin1String(FakeGoogleServer::ClientId);
    registry.googleOAuthOrigin = google.origin();
    registry.trustedCaFile = ca.fileName();
    deviceKeys = std::make_shared<EnrollingKeys>();
    auto testBrowser = std::make_shared<TestBrowser>();
    browser = testBrowser;
    googleLoopbackPort = 0;
    const auto tenantBound = [this, &clinic] {
        return service->getSetting(QStringLiteral("local_data_tenant_namespace")) == std::optional<QString>(clinic);
    };

    ASSERT_EQ(start(registry), AppStartupDisposition::clinical);
    SyncSetupScreen* setup = nullptr;
    waitUntil([&] { return (setup = window->findChild<SyncSetupScreen*>()) != nullptr; });
    ASSERT_NE(setup, nullptr) << "a device that never enrolled shows setup";
    setup->clinicGroupField()->setText(QStringLiteral("CLINIC_401"));
    setup->deviceNameField()->setText(QStringLiteral("Front desk"));
    setup->joinCodeField()->setText(enrolment.joinCode);
    setup->bootstrapCodeField()->setText(bootstrap);
    const QPointer<SyncSetupScreen> saving(setup);
    setup->save();
    waitUntil([&] { return saving.isNull() || !saving->isSaving(); });
    ASSERT_TRUE(saving.isNull() || !saving->setupMessage()) << saving->setupMessage()->toStdString();
    ASSERT_TRUE(tenantBound()) << "the enrolled clinic's records are filed under its registry clinic";
    EXPECT_EQ(service->getSetting(QStringLiteral("is_authorized")), QStringLiteral("true"));
    const QString first = service->patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")}});
    EXPECT_FALSE(first.isEmpty());
    // A mark the next confirmed pass clears, and only a confirmed one.
    AuthWrapper* gate = window->findChild<AuthWrapper*>();
    ASSERT_NE(gate, nullptr);
    waitUntil([&] { return !gate->isValidationRunning(); });
    service->saveSetting(QStringLiteral("registry_last_denial_code"), QStringLiteral("registry_device_denied"));
    // And the staging record of an adoption of a recovered attachment that a crash cut short
    // before its file was written: a confirmed pass retries the staging, which takes it away.
    QString stagingKey;
    {
        const std::optional<LocalDbReadBinding> binding = service->captureReadBinding();
        ASSERT_TRUE(binding);
        const QStringList storageKeys = service->getClinicalMediaStorageKeys();
        ASSERT_FALSE(storageKeys.isEmpty());
        const QString path = StoragePathManager::sanitizeComponent(storageKeys.first())
            + QStringLiteral("/P12/2026-12-15/images/recovered-00000001-1111-4222-8333-444455556666.jpg");
        stagingKey = LocalDbMediaRecoveryStaging::recoveryStagingKey(path);
        service->database()->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
                                     {stagingKey, QStringLiteral("[\"%1\",\"%2\",\"%3\"]")
                                                      .arg(binding->tenantNamespace(), path, QString(64, u'a'))});
    }
    const auto staged = [&] {
        return service->database()
                   ->queryValue(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = ?"), {stagingKey})
                   .toInteger()
               > 0;
    };
    ASSERT_TRUE(staged());
    const int sessionsBefore = registryServer.rpcCount(QStringLiteral("registry_v2_get_session"));

    // Closed and started again: the stored registry sign-in is restored without the browser,
    // the pass reaches the registry and is confirmed, and the clinic writes.
    const int browserVisits = int(testBrowser->visits().size());
    ASSERT_EQ(start(registry), AppStartupDisposition::clinical);
    gate = nullptr;
    waitUntil([&] { return (gate = window->findChild<AuthWrapper*>()) && gate->passesRun() > 0 && !gate->isValidationRunning(); });
    EXPECT_GT(registryServer.rpcCount(QStringLiteral("registry_v2_get_session")), sessionsBefore);
    EXPECT_EQ(service->getSetting(QStringLiteral("registry_last_denial_code")), QString())
        << "the pass restored the sign-in, reached the registry and was confirmed";
    EXPECT_EQ(testBrowser->visits().size(), browserVisits) << "no interactive sign-in";
    EXPECT_EQ(window->findChild<SyncSetupScreen*>(), nullptr);
    EXPECT_TRUE(tenantBound());
    waitUntil([&] { return !staged(); });
    const QString second = service->patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Ravi Kumar")}});
    EXPECT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);

    // Settings → Google Drive backup → "Connect Google Drive": the registry's Google sign-in with
    // Drive access in the browser, under the lease the confirmed pass started.
    MeltarisApp* app = window->findChild<MeltarisApp*>();
    ASSERT_NE(app, nullptr);
    int adminChanges = 0;
    const int adminSubscription = service->subscribeAdministratorChanges([&adminChanges] { ++adminChanges; });
    app->openFromHome(QStringLiteral("settings"));
    QWidget* connect = nullptr;
    SettingsScreen* settings = nullptr;
    waitUntil([&] { return (settings = window->findChild<SettingsScreen*>()) != nullptr; });
    waitUntil([&] { return settings->state().drive.has_value(); });
    EXPECT_FALSE(settings->state().drive->connected) << settings->state().drive->message.toStdString();
    waitUntil([&] { return (connect = window->findChild<QWidget*>(QStringLiteral("settings-drive-connect"))) != nullptr; });
    ASSERT_NE(connect, nullptr) << "the Drive card offers to connect";
    QMetaObject::invokeMethod(connect, "activate");
    waitUntil([&] { return settings->state().driveBusy; });
    waitUntil([&] { return !settings->state().driveBusy; });
    waitUntil([&] { return settings->state().drive && window->findChild<QWidget*>(QStringLiteral("settings-drive-connect")) == nullptr; });
    EXPECT_TRUE(settings->state().drive->connected) << settings->state().drive->message.toStdString();
    EXPECT_EQ(service->getSetting(QStringLiteral("google_drive_account_email")), enrolment.googleEmail);
    service->unsubscribeAdministratorChanges(adminSubscription);
    EXPECT_EQ(adminChanges, 0) << "the roster confirms the stored standing: nothing is written, nothing rebuilt";
}

}  // namespace
