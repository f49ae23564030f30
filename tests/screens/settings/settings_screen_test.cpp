// The Settings page driven through the widgets over the database service's encrypted clinic
// database and the program's own settings wiring: reached as Home's menu reaches it, with the
// access gate of the program at the root. With HALVYRA_SCREENSHOT_DIR set, the page is also
// rendered there.

#include "support/local_db_test_features.h"
#include "app/local_access_gate_environment.h"
#include "app/privacy_services.h"
#include <QLineEdit>
#include <QTest>
#include "app/registry_runtime_wiring.h"
#include "screens/auth_wrapper.h"
#include "screens/meltaris_app.h"
#include "screens/backup/backup_screens_environment.h"
#include "screens/settings/doctor_setup_screen.h"
#include "screens/settings/settings_screen.h"
#include "models/doctor_profile.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "app/settings_wiring.h"
#include "screens/settings/update_service.h"
#include "services/prescriptions/drug_database_service.h"
#include "services/clinical_data_root.h"
#include "services/stock/stock_store.h"
#include "services/device_setup/device_exit.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/registry/registry_call_timeout.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "screens/settings/device_roster_port.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "support/accessibility_probe.h"
#include "support/in_memory_secure_storage.h"
#include "support/memory_theme_preference_store.h"
#include "support/registry_test_clinic.h"
#include "support/settable_clock.h"
#include "support/snackbar_recorder.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"
#include "support/test_folder_database.h"
#include "screens/settings/registry_account_move_port.h"
#include "support/socket_call_count.h"
#include "support/wait_until.h"
#include "platform/preferences.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_theme_mode.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "runtime/state_error.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QTimer>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>
#include <map>
#include <optional>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

// The namespace goes into a database twice, in the tenant binding record and in the
// local_data_tenant_namespace setting. bindToTestClinic takes both from this constant, so the two
// stay equal; a value changed in only one of them would leave a database that names two namespaces
// at once.
const QString kNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

// The program's sockets: every socket descriptor this process holds.
int openSockets()
{
    // Linux lists the descriptors of the process as links under /proc/self/fd, and the link of a
    // socket names something like socket:[4711], which is no file on disk. QDir::System has to be
    // in the filter because QDir otherwise leaves out links that lead nowhere, and the sockets
    // would not be counted.
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& entry : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        // QFileInfo can give the target as an absolute path built on the folder, for example
        // /proc/self/fd/socket:[4711], so the first test looks for the word anywhere in it. The
        // second takes a target that starts with the word. An entry that meets both is still
        // counted once.
        if (entry.symLinkTarget().contains(QLatin1String("socket:")) || QFile::symLinkTarget(entry.filePath()).startsWith(QLatin1String("socket:")))
            ++count;
    }
    // The result is a snapshot of what is open now. Two equal snapshots show that nothing was left
    // open between them, but a socket opened and closed again in between leaves no difference; the
    // test that has to catch that uses SocketCallCount instead.
    return count;
}

// The registry and Google calls of the account move, answered by hand.
struct FakeMove final : SettingsAccountMove::Port {
    // Held by each method that touches the call list or the failure count. The tests read the list
    // without it, but only after waiting for something the page shows or sets once the calls are
    // over, such as a snackbar or the end of the busy flag.
    std::mutex mutex;
    QStringList calls;
    // Claims that are still to fail. With 1, the first claimRebind records its call, lowers this
    // to 0 and throws a timeout, and the second one goes through. A test can so leave a move
    // prepared but unclaimed and later finish it with the same object.
    int claimFailures = 0;
    // Becomes the expiry of the prepared move. A test that gets as far as preparing one sets it
    // from the fixture's clock beforehand, as in now plus 900 seconds, because the page judges the
    // move against that same clock.
    Instant expiry;
    SettingsAccountMove::Prepared prepareRebind(const QString& email) override
    {
        std::lock_guard lock(mutex);
        calls << QStringLiteral("prepare:") + email;
        return {QStringLiteral("3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c"), email, expiry};
    }
    void signOut() override
    {
        std::lock_guard lock(mutex);
        calls << QStringLiteral("signOut");
    }
    void signInForRegistryAndDrive() override
    {
        std::lock_guard lock(mutex);
        calls << QStringLiteral("signIn");
    }
    QString claimRebind(const QString& id) override
    {
        std::lock_guard lock(mutex);
        // Recorded before the failure is decided, so a claim that times out is in the list as well
        // as one that succeeds.
        calls << QStringLiteral("claim:") + id;
        if (claimFailures > 0) {
            --claimFailures;
            throw RegistryCallTimeout();
        }
        return QString();
    }
    bool ensureDriveConsent() override { return true; }
};

// Binds a clinic database to the test clinic, as device setup leaves it.
void bindToTestClinic(LocalDbService& db, const QString& deviceName, const QString& groupId = {})
{
    // The database must already be open, since everything here is written through the service. The
    // clinic code and the namespace are each kept in two places, the binding record and the
    // settings, and both copies are written here so that they agree.
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = kNamespace;
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    db.tenantBindingRecords().write(binding);
    db.saveSetting(QStringLiteral("local_data_tenant_namespace"), kNamespace);
    db.saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC7"));
    // An empty group id leaves the setting absent instead of storing an empty text. The main
    // fixture passes an id, which the clinic-id tile is later expected to show; the extra
    // databases of the three-program test are bound without one.
    if (!groupId.isEmpty())
        db.saveSetting(QStringLiteral("clinic_group_id"), groupId);
    db.saveSetting(QStringLiteral("device_name"), deviceName);
    db.saveSetting(QStringLiteral("is_authorized"), QStringLiteral("true"));
    (void)db.getDeviceId();
}

// Each test gets a temporary folder with its own clinic database, secrets and preferences. A test
// first sets the role, and where needed the hooks editEnvironment, drive, rosterPort and
// backupEnv, and only then calls openSettings, which reads them once while it builds the window.
// After that it acts through press and shown and waits for the effect, since the page loads and
// saves in the background.
class SettingsScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The secrets and preferences paths were already built from this folder when the fixture
        // was constructed. A failed assertion here ends SetUp and keeps the test body from running
        // over paths that lead nowhere.
        ASSERT_TRUE(dir.isValid());
        // Expected texts elsewhere depend on this moment. The doctor profile test looks for a
        // photo named 2026-12-16T15-30-00: 21:00 local less five and a half hours is 15:30 UTC.
        // Changing the hour here changes that name too.
        clock->setLocal(2026, 12, 16, 21, 0, 0);
        openService();
        bindToTestClinic(*service, QStringLiteral("Front desk"), QStringLiteral("grp-sunrise"));
    }
    void TearDown() override
    {
        // The window owns the app through its layout, so this raw pointer would dangle after the
        // next line. The page is destroyed first, then the events it left are handled, and last
        // the pool is waited for; the database service is a member and is destroyed only after
        // TearDown returns.
        app = nullptr;
        window.reset();
        QCoreApplication::processEvents();
        // The page's reads and its tiles' counts may still run on the pool over the service.
        QThreadPool::globalInstance()->waitForDone();
    }

    void openService()
    {
        // Builds the service from things the fixture keeps: the folder, the secure store, the
        // preferences, the factory and the clock. Calling it again after service.reset() therefore
        // opens the same clinic files with the same secrets, which is how the tests play a restart
        // of the program.
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        // The lambdas hold their own copy of the path text, so they do not depend on the local
        // variable or on the Options object, both of which are gone when openService returns.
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
    }

    // Stores the role as the text the program itself reads. It goes to the fixture's own database
    // only; a page opened over another program's database needs the setting written there, as
    // openPage of the three-program fixture does.
    void setAdmin(bool admin) { service->saveSetting(QStringLiteral("is_admin"), admin ? QStringLiteral("true") : QStringLiteral("false")); }

    // The program's composition: the settings wiring over the database (this fixture's, or
    // `over`, another program's), the access gate at the root, Home's way to Settings.
    // `opened` sees the page before its load is in.
    SettingsScreen* openSettings(bool registryRuntime = true, LocalDbService* over = nullptr,
                                 const std::function<void(SettingsScreen*)>& opened = nullptr)
    {
        // From here on db is the database of the page, which may be another program's. Wiring,
        // access gate, stock and privacy services all take it, so that no part of the page looks
        // into the fixture's database by mistake.
        LocalDbService& db = over ? *over : *service;
        SettingsWiring::Parts parts;
        parts.registryRuntime = registryRuntime;
        // A null pointer unless the test has filled drive before this call. A Drive service
        // created afterwards would not reach the page, because the wiring is built right here.
        parts.driveAuth = drive.get();
        SettingsEnvironment env = SettingsWiring::forLocalDb(db, parts);
        env.accountMove = move;
        env.clock = clock;
        // Runs after the defaults are in place, so what a test sets here wins over the wiring, the
        // fake account move and the clock. It runs again at each opening, so a test that opens two
        // pages can change the hook between them.
        if (editEnvironment)
            editEnvironment(env);
        // Assigning a new window destroys an earlier one together with its page, its app and its
        // snackbar recorder. Pointers to widgets taken from an earlier openSettings are invalid
        // from this line on.
        window = std::make_unique<QWidget>();
        snackbars = new SnackbarRecorder(window.get());
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        MeltarisApp::Callbacks callbacks;
        callbacks.accessGate = std::make_shared<LocalAccessGateEnvironment>(db, holders, false, nullptr);
        callbacks.drugCatalogue = std::make_shared<DrugDatabaseService>(
            DrugDatabaseService::Dependencies{[base = dir.path()] { return base; }, [f = factory] { return f; }});
        // The environment is copied into a shared, constant object. Changing env below this line,
        // or editEnvironment after the call, has no effect on the page that is being opened.
        callbacks.settings = std::make_shared<const SettingsEnvironment>(env);
        callbacks.stock = std::make_shared<StockStore>(db);
        callbacks.backup = backupEnv;
        callbacks.deviceRoster = rosterPort;
        // The services object stays in the fixture because the app is given only the screens made
        // from it. By this point the earlier window has been replaced, so the object that served
        // its page can be replaced as well.
        privacy = std::make_unique<PrivacyServices>(db);
        callbacks.privacy = std::make_shared<const PrivacyScreensServices>(privacy->screens());
        app = new MeltarisApp(std::move(callbacks));
        layout->addWidget(app);
        new AppThemeScope(window.get(), 0, false);
        window->show();
        app->openFromHome(QStringLiteral("settings"));
        auto* page = app->findChild<SettingsScreen*>();
        EXPECT_NE(page, nullptr);
        // The hook is called after the page exists but before the wait below, so a test can
        // connect to signals such as loadFinished in time. Connected after openSettings returns,
        // such a handler would miss the first load.
        if (page && opened)
            opened(page);
        if (page)
            waitUntil([page] { return page->state().loaded; });
        return page;
    }

    template <typename T = QWidget>
    T* shown(const QString& name)
    {
        // The first visible match wins. Hidden ones are passed over because a part of the page
        // that has been made again can leave its predecessor around for a moment under the same
        // name. The result is null both when nothing fits and when the name belongs to a widget of
        // another type than T.
        for (T* w : window->findChildren<T*>(name)) {
            if (w->isVisibleTo(window.get()))
                return w;
        }
        return nullptr;
    }
    // The last snackbar the page showed, open or already gone.
    QString snackbar() { return snackbars ? snackbars->last() : QString(); }
    // Waits for the next snackbar after the `seen` first ones and returns it.
    QString nextSnackbar(qsizetype seen)
    {
        // The argument is a count taken before the action, and it doubles as the index of the
        // awaited message: after two messages, seen is 2 and at(2) is the third. Taking the count
        // after the press could already include the message, and the wait would then be for one
        // more that may not come.
        waitUntil([&] { return snackbars && snackbars->count() > seen; });
        return snackbars->messages().at(seen);
    }
    // Zero when there is no recorder yet, so it can be asked before a page was opened.
    qsizetype snackbarsShown() const { return snackbars ? snackbars->count() : 0; }
    void press(const QString& name)
    {
        // As staff would: once the control is there and takes a press (a list reloading
        // disables its refresh until the reload ends).
        QWidget* w = nullptr;
        // Looks the control up by name at each turn instead of once, since a reload can replace
        // the widget during the wait. Being enabled is part of the condition because a disabled
        // control would not take a real press either.
        waitUntil([&] { return (w = shown(name)) != nullptr && w->isEnabled(); });
        // Called by name through Qt's meta-object system, so one helper serves buttons and tiles
        // without knowing their class. The control must offer activate as a slot or invokable
        // method.
        QMetaObject::invokeMethod(w, "activate");
    }
    void screenshot(const QString& name)
    {
        // Without the variable nothing is rendered, so ordinary runs write no pictures. The folder
        // it names must already exist, as it is not created here.
        const QString out = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (!out.isEmpty())
            window->grab().save(out + u'/' + name + QStringLiteral(".png"));
    }
    // Reads through the open service's connection, so the service must not be reset at that point.
    // The statement has to yield a single number.
    int count(const char* sql) { return int(service->database()->queryValue(QString::fromLatin1(sql)).toInteger()); }

    // Declared first on purpose: the members below build their file paths from it while they are
    // being initialised. Members are destroyed in reverse order, so the folder is also removed
    // last, after the service that keeps its database there.
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Kept in the folder, so that another process opens the same clinic database.
    std::shared_ptr<SecureStorage> secure = std::make_shared<TestFileSecureStorage>(dir.path() + QStringLiteral("/secrets.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    // Stands before the service because the service is built from its features; in this order they
    // are destroyed after it.
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    RegistryRuntimeHolders holders;
    std::shared_ptr<FakeMove> move = std::make_shared<FakeMove>();
    std::function<void(SettingsEnvironment&)> editEnvironment;
    std::unique_ptr<GoogleDriveAuthService> drive;  // none: the Drive card keeps "Checking backup status"
    std::unique_ptr<PrivacyServices> privacy;
    std::shared_ptr<const BackupScreensEnvironment> backupEnv;
    std::shared_ptr<const DeviceRosterPort> rosterPort;
    // Comes after the service, the Drive service, the privacy services and the ports, so even
    // without TearDown the page would be destroyed before the objects it uses. Moving it above
    // them would turn that round.
    std::unique_ptr<QWidget> window;
    // Turns null when the window is destroyed, and snackbar() and snackbarsShown() then answer
    // with an empty text and 0 instead of reading a deleted recorder.
    QPointer<SnackbarRecorder> snackbars;  // owned by the window
    MeltarisApp* app = nullptr;
};

// The order is the expectation itself: one test compares it with the vertical positions, another
// with the order of the Tab key. The second entry is a row and not a section, and its different
// prefix is why the first-frame test filters by name before it compares.
const QStringList kSectionsInOrder{
    QStringLiteral("settings-section-clinic"),   QStringLiteral("settings-privacy-row"),
    QStringLiteral("settings-section-backup"),   QStringLiteral("settings-section-devices"),
    QStringLiteral("settings-section-appearance"), QStringLiteral("settings-section-updates"),
    QStringLiteral("settings-section-advanced"), QStringLiteral("settings-section-danger"),
};

const QStringList kSlots{
};

// Each privacy tile opens its page in the running program's navigator.
TEST_F(SettingsScreenTest, ThePrivacyTilesOpenTheirPages)
{
    setAdmin(true);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    const std::pair<const char*, const char*> tiles[] = {
        {"records-due-for-review", "retention-review-screen"},
        {"where-clinic-stands", "compliance-status-screen"},
        {"terms", "terms-and-conditions-screen"},
    };
    for (const auto& [tile, screen] : tiles) {
        // From the second turn on, this works only because the turn before closed its page again,
        // leaving Settings in front.
        press(QStringLiteral("settings-tile-") + QString::fromLatin1(tile));
        QWidget* opened = nullptr;
        waitUntil([&] { return (opened = shown(QString::fromLatin1(screen))) != nullptr; });
        QPointer<QWidget> guard(opened);
        ClinicalNavigator* nav = ClinicalNavigator::of(opened);
        ASSERT_TRUE(nav);
        QWidget* route = opened;
        // Climbs from the screen found by name to the widget that carries the route property, and
        // stops below the navigator. The screen may sit inside wrappers, and popping needs the
        // route itself, not a widget within it.
        while (route->parentWidget() && route->parentWidget() != nav && !route->property("route").isValid())
            route = route->parentWidget();
        EXPECT_EQ(route->property("route").toString(), QStringLiteral("/") + QString::fromLatin1(tile));
        nav->popRouteOf(route, std::nullopt);
        // Closing may hide the page first and delete it later. The guard turns null on deletion,
        // so both outcomes end the wait and a deleted page is never asked whether it is visible.
        waitUntil([&] { return !guard || !guard->isVisible(); });
    }
}

// The store room tile opens the store room through the cut-over gate.
TEST_F(SettingsScreenTest, TheStoreRoomTileOpensTheStoreRoom)
{
    // A device without administrator rights is used deliberately: the store room has to be open to
    // staff too.
    setAdmin(false);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    QWidget* tile = shown(QStringLiteral("settings-tile-store-room"));
    ASSERT_TRUE(tile);
    EXPECT_TRUE(tile->isEnabled());
    EXPECT_NE(tile->property("tileText").toString(), QStringLiteral("Not in this build yet"));
    press(QStringLiteral("settings-tile-store-room"));
    QWidget* opened = nullptr;
    waitUntil([&] { return (opened = shown(QStringLiteral("stock-screen"))) != nullptr; });
    QWidget* route = opened;
    // The stock screen is not the route itself. The climb ends at the first widget with a route
    // property, and the two checks below show that this is the cut-over gate, so the stock screen
    // is reached inside the gate and not beside it.
    while (route->parentWidget() && !route->property("route").isValid())
        route = route->parentWidget();
    EXPECT_EQ(route->property("route").toString(), QStringLiteral("store-room"));
    EXPECT_EQ(route->objectName(), QStringLiteral("inventory-cutover-gate"));
}

// "Bring in old clinic records" opens the import of the earlier system's bundle, by keyboard too.
TEST_F(SettingsScreenTest, TheOldRecordsTileOpensTheImportScreen)
{
    setAdmin(true);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    QWidget* tile = nullptr;
    waitUntil([&] { return (tile = shown(QStringLiteral("settings-tile-bring-in-old-records"))) != nullptr; });
    ASSERT_TRUE(tile);
    EXPECT_TRUE(tile->isEnabled());
    EXPECT_EQ(tile->property("tileText").toString(),
              QStringLiteral("Patients, appointments, bills and prescription photos from the previous app. Nothing already "
                             "here is replaced, and running it twice is safe."));
    // Focus and a real key event are used in place of press(), which would call activate directly
    // and so prove nothing about the keyboard.
    tile->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tile, Qt::Key_Return);
    QWidget* opened = nullptr;
    waitUntil([&] { return (opened = shown(QStringLiteral("vaskeron-import"))) != nullptr; });
    ASSERT_TRUE(opened);
}

// Walks an administrator's whole page in one opening: order, texts, chips and tiles, then the
// update check, and last a change of role while the page is open. The role part has to come last,
// since it removes the tiles that the earlier checks look at.
TEST_F(SettingsScreenTest, AdministratorSeesSectionsInOrderTheMoveTilesAndEverySlot)
{
    setAdmin(true);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    waitUntil([&] { return shown(QStringLiteral("settings-tile-move-clinic-account")) != nullptr; });
    // Starts below any possible position, so the first section passes at 0 as well. Each section
    // must then lie strictly lower than the one before; two sections at the same height would
    // fail.
    int lastY = -1;
    for (const QString& name : kSectionsInOrder) {
        QWidget* section = shown(name);
        ASSERT_TRUE(section) << name.toStdString();
        const int y = section->mapTo(window.get(), QPoint()).y();
        EXPECT_GT(y, lastY) << name.toStdString();
        lastY = y;
    }
    EXPECT_EQ(page->state().admin, true);
    EXPECT_TRUE(shown(QStringLiteral("settings-tile-sync-diagnostics")));
    EXPECT_FALSE(shown(QStringLiteral("settings-admin-required")));
    for (const QString& id : kSlots) {
        QWidget* tile = shown(QStringLiteral("settings-tile-") + id);
        ASSERT_TRUE(tile) << id.toStdString();
        EXPECT_FALSE(tile->isEnabled()) << id.toStdString();
        EXPECT_EQ(tile->property("tileText").toString(), QStringLiteral("Not in this build yet"));
    }
    // The drug catalogue fills its slot with its own tile.
    ASSERT_TRUE(shown(QStringLiteral("settings-tile-medicine-catalogue")));
    EXPECT_TRUE(shown(QStringLiteral("settings-tile-medicine-catalogue"))->isEnabled());
    // Its import's busy flag is the page's: the tile made again while it runs says so and waits.
    const auto catalogueCard = [&] {
        QWidget* tile = shown(QStringLiteral("settings-tile-medicine-catalogue"));
        return tile ? tile->findChild<QWidget*>(QStringLiteral("drug-catalogue-tile-card")) : nullptr;
    };
    // Setting the flag makes the tile again, so catalogueCard looks it up anew after each change.
    // A card pointer kept from before the call could belong to the tile that has been replaced.
    page->setCatalogueBusy(true);
    ASSERT_TRUE(catalogueCard());
    EXPECT_FALSE(catalogueCard()->isEnabled());
    EXPECT_TRUE(shown(QStringLiteral("settings-tile-medicine-catalogue"))->findChild<QWidget*>(QStringLiteral("drug-catalogue-importing")));
    page->setCatalogueBusy(false);
    ASSERT_TRUE(catalogueCard());
    EXPECT_TRUE(catalogueCard()->isEnabled());
    // The Devices section holds the clinic's roster (here without a registry: its last list, empty).
    EXPECT_TRUE(shown(QStringLiteral("settings-device-roster")));
    // The privacy pages fill their slots; the notice is edited from the consent screen, not from here.
    EXPECT_FALSE(shown(QStringLiteral("settings-tile-privacy-notice")));
    for (const QString& id : {QStringLiteral("terms"), QStringLiteral("where-clinic-stands"),
                              QStringLiteral("records-due-for-review")}) {
        QWidget* tile = shown(QStringLiteral("settings-tile-") + id);
        ASSERT_TRUE(tile) << id.toStdString();
        EXPECT_TRUE(tile->isEnabled()) << id.toStdString();
        EXPECT_NE(tile->property("tileText").toString(), QStringLiteral("Not in this build yet")) << id.toStdString();
    }
    EXPECT_EQ(shown(QStringLiteral("settings-tile-terms"))->property("tileText").toString(),
              QStringLiteral("Read the data policy, privacy terms, and refund clause."));
    EXPECT_EQ(shown(QStringLiteral("settings-tile-store-room"))->property("tileText").toString(),
              QStringLiteral("The items this clinic keeps and dispenses: deliveries, expiry warnings and what is left on the shelf."));
    // Backup and sync: the attachment review first (an administrator's), then the three file tiles.
    {
        // The rows stand in the order expected on the page, and the loop compares vertical
        // positions as it goes, so an entry added here must be put where its tile appears.
        const std::pair<const char*, const char*> backupTiles[] = {
            {"attachment-recovery", "Review attachment recovery"},
            {"backup-to-file", "Back up this clinic to a file"},
            {"check-backup", "Check a backup file"},
            {"restore-backup", "Restore this clinic from a file"},
        };
        int above = -1;
        for (const auto& [id, title] : backupTiles) {
            QWidget* tile = shown(QStringLiteral("settings-tile-") + QString::fromLatin1(id));
            ASSERT_TRUE(tile) << id;
            EXPECT_EQ(tile->property("tileTitle").toString(), QString::fromLatin1(title));
            const int y = tile->mapTo(window.get(), QPoint()).y();
            EXPECT_GT(y, above) << id;
            above = y;
        }
    }
    EXPECT_EQ(shown(QStringLiteral("settings-tile-clinic-id"))->property("tileText").toString(), QStringLiteral("grp-sunrise"));
    EXPECT_EQ(shown<ClinicalStatusChip>(QStringLiteral("settings-role-chip"))->label(), QStringLiteral("Admin device"));
    EXPECT_EQ(shown<ClinicalStatusChip>(QStringLiteral("settings-device-chip"))->label(), QStringLiteral("Front desk"));
    // The Clinic section ends with "Replay tutorial": a patient CSV import starts from the patient
    // directory, and Settings has no tile of its own for it.
    EXPECT_FALSE(shown(QStringLiteral("settings-tile-import-patients-csv")));
    {
        QWidget* clinic = shown(QStringLiteral("settings-section-clinic"));
        QWidget* replay = shown(QStringLiteral("settings-tile-replay-tutorial"));
        ASSERT_TRUE(clinic && replay);
        ASSERT_TRUE(clinic->isAncestorOf(replay));
        // Reads the order from the layout instead of from positions, and keeps the last visible
        // widget it meets. Hidden tiles and spacers are ignored, so something invisible behind the
        // tutorial tile does not spoil the check.
        auto* tiles = qobject_cast<QBoxLayout*>(replay->parentWidget()->layout());
        ASSERT_TRUE(tiles);
        QWidget* last = nullptr;
        for (int i = 0; i < tiles->count(); ++i) {
            if (QWidget* w = tiles->itemAt(i)->widget(); w && w->isVisibleTo(window.get()))
                last = w;
        }
        EXPECT_EQ(last, replay) << (last ? last->objectName().toStdString() : std::string());
    }
    EXPECT_TRUE(shown(QStringLiteral("settings-tile-app-updates"))->property("tileText").toString().startsWith(QStringLiteral("Version ")));
    screenshot(QStringLiteral("settings-admin"));

    // The manual update check tells the user and opens no socket.
    const int before = openSockets();
    press(QStringLiteral("settings-check-updates"));
    EXPECT_EQ(snackbar(), UpdateService::notConfigured());
    // An info tone matters here: a program without a configured update source is an ordinary state
    // and must not look like an error to the user.
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->tone(), ClinicalStatusTone::info);
    QCoreApplication::processEvents();
    EXPECT_EQ(openSockets(), before);

    // While an administrator change is in flight the page is a clinic device's; then back.
    service->beginAdministratorChange();
    // No reload is asked for. The page has to notice by itself that the change has begun, and also
    // that it has ended, though the stored is_admin setting stays true the whole time.
    waitUntil([&] { return !page->state().admin; });
    EXPECT_FALSE(shown(QStringLiteral("settings-tile-move-clinic-account")));
    EXPECT_EQ(shown<ClinicalStatusChip>(QStringLiteral("settings-role-chip"))->label(), QStringLiteral("Clinic device"));
    service->endAdministratorChange();
    waitUntil([&] { return page->state().admin && shown(QStringLiteral("settings-tile-move-clinic-account")); });
}

// The first frame painted once the load is in shows the whole page: every section and tile is
// there, visible and laid out, and none is added, rebuilt or dropped after it.
TEST_F(SettingsScreenTest, TheFirstFrameOfTheLoadedPageHoldsEveryTile)
{
    setAdmin(true);
    // Watches the whole application's events and takes one inventory, at the first paint of the
    // page or of a widget inside it after the load has finished. Earlier paints are ignored
    // because armed is still false, later ones because shown is already filled.
    struct FirstFrame : QObject {
        QPointer<SettingsScreen> page;
        bool armed = false;
        std::optional<std::map<QString, QPointer<QWidget>>> shown;  // by name, at the first paint
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (armed && !shown && event->type() == QEvent::Paint && widget && page
                && (widget == page || page->isAncestorOf(widget))) {
                shown.emplace();
                for (QWidget* w : page->findChildren<QWidget*>()) {
                    const QString name = w->objectName();
                    // Visible is not enough for the inventory: a tile that exists but has no size
                    // yet was not laid out, so the user would not have seen it in that frame.
                    if ((name.startsWith(u"settings-tile-") || name.startsWith(u"settings-section-"))
                        && w->isVisibleTo(page) && !w->size().isEmpty())
                        shown->emplace(name, w);
                }
            }
            // The event is passed on as usual. The filter only looks, so the painting it observes
            // is the page's normal one.
            return QObject::eventFilter(watched, event);
        }
    } frame;
    int builds = 0;
    // Installed before the page exists, because the frame of interest can be painted while
    // openSettings is still waiting for the load. A filter set after that call could come too
    // late.
    qApp->installEventFilter(&frame);
    SettingsScreen* page = openSettings(true, nullptr, [&](SettingsScreen* opened) {
        frame.page = opened;
        // Counts how often the page builds itself. The handler is connected before the load is in,
        // so the single build expected at the end covers the load and everything that arrived
        // later.
        QObject::connect(opened, &SettingsScreen::rebuilt, opened, [&builds] { ++builds; });
        QObject::connect(opened, &SettingsScreen::loadFinished, opened, [&frame] { frame.armed = true; });
    });
    ASSERT_TRUE(page);
    waitUntil([&] { return frame.shown.has_value(); });
    qApp->removeEventFilter(&frame);
    // Everything the page starts on the pool is over, and its answers are in.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();

    const std::map<QString, QPointer<QWidget>>& first = *frame.shown;
    for (const QString& name : kSectionsInOrder) {
        // The inventory keeps only names that begin with settings-tile- or settings-section-. The
        // privacy row has neither prefix, so asking for it would fail although it is on the page.
        if (name.startsWith(u"settings-section-"))
            EXPECT_TRUE(first.count(name)) << name.toStdString();
    }
    for (const QString& id : {QStringLiteral("clinic-id"), QStringLiteral("device-name"), QStringLiteral("device-keys"),
                              QStringLiteral("move-clinic-account"), QStringLiteral("open-source-licenses"),
                              QStringLiteral("who-uses-this-device"), QStringLiteral("replay-tutorial"),
                              QStringLiteral("reset-drive-setup"), QStringLiteral("sync-diagnostics"),
                              QStringLiteral("app-updates"), QStringLiteral("store-room")})
        EXPECT_TRUE(first.count(QStringLiteral("settings-tile-") + id)) << id.toStdString();
    // The same widgets as in that frame, and no others.
    std::map<QString, QWidget*> now;
    // Taken once the background work is over, to be compared both ways: a name found only now
    // appeared late, and a name found only then was dropped. Comparing the pointers also catches a
    // tile that was rebuilt under the same name.
    for (QWidget* w : page->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        if ((name.startsWith(u"settings-tile-") || name.startsWith(u"settings-section-")) && w->isVisibleTo(page))
            now.emplace(name, w);
    }
    for (const auto& [name, widget] : now)
        EXPECT_TRUE(first.count(name)) << "shown only after the first frame: " << name.toStdString();
    for (const auto& [name, widget] : first)
        EXPECT_TRUE(widget && now.count(name) && now.at(name) == widget.data()) << name.toStdString();
    EXPECT_EQ(builds, 1);
}

// A Drive status that can no longer be read leaves none: the card stops showing the last one.
TEST_F(SettingsScreenTest, AFailedDriveStatusReadLeavesNoStatus)
{
    setAdmin(true);
    // Shared and atomic because the status function is copied into the page's environment and may
    // be called from a worker while the test changes the flag. The copy keeps the flag alive for
    // as long as the function exists.
    auto fails = std::make_shared<std::atomic<bool>>(false);
    editEnvironment = [fails](SettingsEnvironment& env) {
        env.driveStatus = [fails] {
            if (*fails)
                throw StateError(QStringLiteral("drive_status_unreadable"));
            GoogleDriveAuthStatus status;
            status.configured = true;
            return status;
        };
    };
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    // A status has to be present first. Otherwise the wait after the failing read would be met by
    // the empty value the page starts with, and the test would show nothing.
    waitUntil([&] { return page->state().drive.has_value(); });
    *fails = true;
    page->loadDriveStatus();
    waitUntil([&] { return !page->state().drive.has_value(); });
    // The state and the card are checked separately: an emptied state with a card left as it was
    // would still show the user the old status.
    waitUntil([&] {
        auto* card = shown<ClinicalCard>(QStringLiteral("settings-drive-card"));
        return card && card->toneLineText() == QStringLiteral("Checking backup status");
    });
    EXPECT_FALSE(page->state().drive.has_value());
}

// A refresh asked for while a load runs is the load that runs after it: the refreshing flag
// and the Devices section's busy Refresh stay until that second load ends, not the first.
TEST_F(SettingsScreenTest, ARefreshDuringALoadWaitsForTheLoadItAskedFor)
{
    setAdmin(true);
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto gates = std::make_shared<std::mutex>();
    auto release = std::make_shared<std::vector<std::shared_ptr<std::promise<void>>>>();
    editEnvironment = [=](SettingsEnvironment& env) {
        // Reading the device id is part of the load, so blocking it here holds the load in the
        // middle. Each blocked read adds its own promise, and the test counts them: one entry is
        // the first load, two entries mean the second has started.
        env.deviceId = [=] {
            ++*reads;
            if (*held) {
                std::shared_future<void> open;
                {
                    std::lock_guard lock(*gates);
                    release->push_back(std::make_shared<std::promise<void>>());
                    // The future is taken while the lock is held, but the waiting is done after it
                    // is released. Waiting inside the lock would keep open() from getting it, and
                    // the read could never be let go.
                    open = release->back()->get_future().share();
                }
                open.wait();
            }
            return QStringLiteral("device-own");
        };
    };
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    waitUntil([&] { return shown<ClinicalButton>(QStringLiteral("settings-devices-refresh")) != nullptr; });
    const auto waiting = [&] {
        std::lock_guard lock(*gates);
        return release->size();
    };
    const auto open = [&](size_t i) {
        std::lock_guard lock(*gates);
        release->at(i)->set_value();
    };
    *held = true;
    // Starts the first load, which stops at the device id. The refresh is then asked for while
    // this load is demonstrably running, which the wait for one entry makes certain.
    page->loadSettings();
    waitUntil([&] { return waiting() == 1; });
    page->refreshSettings();
    EXPECT_TRUE(page->state().refreshing);

    open(0);  // the load that was running ends; the refresh's own load starts after it
    // Two entries mean that the first load has ended and the refresh's own load now stands at its
    // device id. A page that tied the flag to whichever load ends first would already have cleared
    // it, and the next check would fail.
    waitUntil([&] { return waiting() == 2; });
    EXPECT_TRUE(page->state().refreshing);
    waitUntil([&] {
        auto* refresh = shown<ClinicalButton>(QStringLiteral("settings-devices-refresh"));
        return refresh && refresh->isBusy() && !refresh->isEnabled();
    });

    *held = false;
    // The flag was lowered before this release, so a device id read from now on passes at once. In
    // the other order a read could stop at a new promise that nobody fulfils.
    open(1);
    waitUntil([&] { return !page->state().refreshing; });
    waitUntil([&] {
        auto* refresh = shown<ClinicalButton>(QStringLiteral("settings-devices-refresh"));
        return refresh && !refresh->isBusy() && refresh->isEnabled();
    });
}

// The Drive status is read apart from the load and may come long after the page was painted:
// its answer makes the Drive card again, in its place, and leaves every other tile as it was.
TEST_F(SettingsScreenTest, ALateDriveStatusRemakesOnlyTheDriveCard)
{
    setAdmin(true);
    // The status read waits until the test fulfils this promise. If an assertion leaves the test
    // early, destroying the promise also makes the future ready, so the waiting read goes on and
    // TearDown's wait for the pool can end.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    editEnvironment = [opened](SettingsEnvironment& env) {
        env.driveStatus = [opened] {
            opened.wait();
            GoogleDriveAuthStatus status;
            status.configured = true;
            return status;
        };
    };
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    // The page counts as loaded although the status read is still held, so the card must already
    // be there with its provisional text. If the load waited for Drive, openSettings would not
    // have got this far.
    ClinicalCard* checking = shown<ClinicalCard>(QStringLiteral("settings-drive-card"));
    ASSERT_TRUE(checking);
    EXPECT_EQ(checking->toneLineText(), QStringLiteral("Checking backup status"));
    std::map<QString, QPointer<QWidget>> before;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        // Only visible tiles are remembered, with guarded pointers. At the end each pointer must
        // still be alive and visible, which a tile rebuilt under the same name would not satisfy.
        if (w->objectName().startsWith(u"settings-tile-") && w->isVisibleTo(page))
            before.emplace(w->objectName(), w);
    }
    ASSERT_FALSE(before.empty());
    QPointer<QWidget> checkingCard(checking);

    gate->set_value();
    waitUntil([&] {
        auto* card = shown<ClinicalCard>(QStringLiteral("settings-drive-card"));
        // The status given by the test is configured but not connected, and this is the text for
        // that combination. The search goes by name again because the card is expected to be a new
        // widget.
        return card && card->toneLineText() == QStringLiteral("Backup not connected");
    });
    QCoreApplication::processEvents();
    EXPECT_FALSE(checkingCard && checkingCard->isVisibleTo(page));
    QWidget* card = shown(QStringLiteral("settings-drive-card"));
    QWidget* section = shown(QStringLiteral("settings-section-backup"));
    ASSERT_TRUE(card && section);
    EXPECT_TRUE(section->isAncestorOf(card));
    // In its place: first in its section, above the backup-to-file tile.
    QWidget* next = shown(QStringLiteral("settings-tile-backup-to-file"));
    ASSERT_TRUE(next);
    EXPECT_LT(card->mapTo(page, QPoint()).y(), next->mapTo(page, QPoint()).y());
    for (const auto& [name, widget] : before)
        EXPECT_TRUE(widget && widget->isVisibleTo(page)) << name.toStdString();
}

// "Check for updates" and the start-up hook ask the system for no socket at all: every
// socket() and connect() of this program is counted, so one opened and closed at once counts.
TEST_F(SettingsScreenTest, CheckingForUpdatesAsksForNoSocket)
{
    setAdmin(false);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    QThreadPool::globalInstance()->waitForDone();  // the page's own reads are over

    // The count sees the sockets Qt opens: a connection to a server of this test.
    {
        // Proves that the counter works before its silence is used as evidence. Listening,
        // creating the client's socket and connecting it must raise the total by at least 2; were
        // the counter not active, the equality further down would hold whatever the program did.
        const long before = SocketCallCount::total();
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState || server.hasPendingConnections(); });
        ASSERT_TRUE(SocketCallCount::active());
        EXPECT_GE(SocketCallCount::total() - before, 2) << "the listening socket and the client's socket and connect";
    }

    // A fresh starting value, taken after the test's own server and client are gone. The calls
    // they made are in the total and must not be charged to the update check.
    const long before = SocketCallCount::total();
    for (int i = 0; i < 3; ++i) {
        press(QStringLiteral("settings-check-updates"));
        EXPECT_EQ(snackbar(), UpdateService::notConfigured());
    }
    UpdateService::listen();
    QCoreApplication::processEvents();
    // Work handed to the pool by the presses or by listen() could ask for a socket later. The
    // total is compared only after that work has ended, and it must be exactly the same, since
    // even one call is too many.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(SocketCallCount::total(), before);
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->tone(), ClinicalStatusTone::info);
}

// Turning dark mode on or off from the keyboard, deep down the page, leaves the page where it
// was: the switch stays where the eye left it, focused, in both themes.
TEST_F(SettingsScreenTest, SwitchingTheThemeKeepsThePageWhereItWas)
{
    // The theme choice goes to memory for the length of this test, so neither the user's stored
    // choice nor another test's decides the starting theme, and nothing of this test remains.
    ScopedMemoryPreferences themePreferences;
    setAdmin(true);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    new AppThemeScope(window.get(), 0, true);  // the program's scope follows the stored mode
    // A known start. The loop below goes to dark and then back to light, so each key press has to
    // cause a real change for its wait to end.
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::light);
    QCoreApplication::processEvents();
    QScrollArea* scroll = nullptr;
    // Picks a visible area that can really scroll. One whose content fits has a maximum of 0,
    // could not move at all and would make the position check empty.
    for (QScrollArea* s : page->findChildren<QScrollArea*>()) {
        if (s->isVisibleTo(window.get()) && s->verticalScrollBar()->maximum() > 0)
            scroll = s;
    }
    ASSERT_TRUE(scroll);
    for (const ClinicalThemeMode::Mode mode : {ClinicalThemeMode::Mode::dark, ClinicalThemeMode::Mode::light}) {
        auto* toggle = shown<QAbstractButton>(QStringLiteral("settings-dark-mode"));
        ASSERT_TRUE(toggle);
        toggle->setFocus(Qt::TabFocusReason);
        scroll->ensureWidgetVisible(toggle);
        QCoreApplication::processEvents();
        const int before = scroll->verticalScrollBar()->value();
        // At position 0 the check after the switch would also pass for a page that jumps to the
        // top, which is the very fault looked for. The toggle lies deep enough that bringing it
        // into view moves the page.
        ASSERT_GT(before, 0);
        QTest::keyClick(toggle, Qt::Key_Space);
        waitUntil([&] { return ClinicalThemeMode::current() == mode; });
        // A change of theme can leave further layout and focus events behind. Several rounds let a
        // jump caused by them happen before the position is compared, so that it is not missed.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(scroll->verticalScrollBar()->value(), before);
        // Looked up anew, as the switch may have been made again with the theme. The focus must
        // then be on the one that is there now, or the next key press would go nowhere.
        auto* again = shown<QAbstractButton>(QStringLiteral("settings-dark-mode"));
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->hasFocus());
        EXPECT_EQ(again->isChecked(), mode == ClinicalThemeMode::Mode::dark);
    }
}

// Keyboard only, on an administrator device: Tab walks the page section after section and
// stops at every control and tappable tile of each, every stop named; Shift+Tab walks the same
// stops back; Enter on a tile reached by Tab opens it, Escape comes back to that tile.
TEST_F(SettingsScreenTest, TheKeyboardWalksEverySectionAndTileInOrder)
{
    setAdmin(true);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    waitUntil([&] { return shown(QStringLiteral("settings-tile-move-clinic-account")) != nullptr; });
    // Late answers can replace parts of the page. The walk keeps widget pointers for a long time,
    // so background work is finished before it begins.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();

    // The section a widget sits in (its place in kSectionsInOrder), or -1 outside them.
    const auto sectionOf = [&](const QWidget* w) {
        for (; w && w != page; w = w->parentWidget()) {
            const qsizetype at = kSectionsInOrder.indexOf(w->objectName());
            if (at >= 0)
                return int(at);
        }
        return -1;
    };
    AccessibilityProbe probe(window.get());
    const QList<AccessibilityProbe::Stop> forward = probe.walk(true);
    ASSERT_FALSE(forward.isEmpty());
    QList<const QWidget*> stops;
    int lastSection = -1;
    QList<int> sectionsReached;
    for (const AccessibilityProbe::Stop& stop : forward) {
        stops.append(stop.widget);
        EXPECT_FALSE(stop.name.isEmpty()) << AccessibilityProbe::describe(stop.widget).toStdString();
        const int section = sectionOf(stop.widget);
        // Stops outside the listed sections, such as those of a page header, have no place in the
        // order and are left out of it. They were still checked for a name just above.
        if (section < 0)
            continue;
        // Never back to an earlier section: the order on the page is the order of the keys.
        EXPECT_GE(section, lastSection) << AccessibilityProbe::describe(stop.widget).toStdString();
        lastSection = section;
        if (!sectionsReached.contains(section))
            sectionsReached.append(section);
    }
    // Going forward in order would also hold for a walk that skips a section. Only the number of
    // different sections reached shows that Tab came through every one.
    EXPECT_EQ(sectionsReached.size(), kSectionsInOrder.size());

    // Every control a section shows and that takes the keyboard is a stop of the walk.
    int expected = 0;
    for (const QString& name : kSectionsInOrder) {
        QWidget* section = shown(name);
        ASSERT_TRUE(section) << name.toStdString();
        for (QWidget* w : section->findChildren<QWidget*>()) {
            // Leaves out what the Tab key cannot stop at: hidden or disabled widgets, those
            // without Tab in their focus policy, and those that pass their focus to a proxy, which
            // is then counted itself.
            if (!w->isVisibleTo(window.get()) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
                continue;
            // A group of exclusive choices is one stop (its chosen one); the arrows move inside it.
            if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && b->autoExclusive() && !b->isChecked())
                continue;
            ++expected;
            EXPECT_TRUE(stops.contains(w)) << "not reached by Tab: " << AccessibilityProbe::describe(w).toStdString();
        }
    }
    // A lower bound for the comparison itself. If the filters above matched almost nothing, for
    // instance after names changed, the loop would pass without having compared much.
    EXPECT_GE(expected, 15);
    // The tappable tiles are stops under their title and text; a slot not yet filled is not.
    for (const char* tile : {"settings-tile-open-source-licenses", "settings-tile-replay-tutorial",
                             "settings-tile-move-clinic-account", "settings-tile-reset-drive-setup",
                             "settings-tile-sync-diagnostics", "settings-tile-take-clinic-with-you"}) {
        QWidget* w = shown(QString::fromLatin1(tile));
        ASSERT_TRUE(w) << tile;
        const qsizetype at = stops.indexOf(w);
        ASSERT_GE(at, 0) << tile;
        // The spoken name has to begin with the tile's title, a full stop and a space, with the
        // further text after it, so that a listener hears first which tile it is.
        EXPECT_TRUE(forward[at].name.startsWith(w->property("tileTitle").toString() + QStringLiteral(". ")))
            << forward[at].name.toStdString();
    }
    for (const QString& id : kSlots)
        EXPECT_FALSE(stops.contains(shown(QStringLiteral("settings-tile-") + id))) << id.toStdString();
    for (const char* control : {"settings-dark-mode", "settings-check-updates", "settings-log-out", "settings-forget-device"})
        EXPECT_TRUE(stops.contains(shown(QString::fromLatin1(control)))) << control;

    // Shift+Tab: the same stops, the other way round.
    QList<const QWidget*> backward;
    // Each stop is put in front, so the backward walk ends up in forward order, but possibly
    // starting at another widget. With the stops A, B, C a backward walk of A, C, B becomes B, C,
    // A.
    for (const AccessibilityProbe::Stop& stop : probe.walk(false))
        backward.prepend(stop.widget);
    ASSERT_EQ(backward.size(), stops.size());
    const qsizetype shift = backward.indexOf(stops.first());
    ASSERT_GE(shift, 0);
    // Compares the two lists as rings. With B, C, A the first stop A is found at 2, so i = 0 reads
    // (0 + 2) % 3 = 2, which is A, and i = 1 reads 0, which is B. Only a different order fails,
    // not a different starting point.
    for (qsizetype i = 0; i < stops.size(); ++i)
        EXPECT_EQ(backward[(i + shift) % backward.size()], stops[i]) << i;

    // Tab to "Open-source licenses", Enter opens it, Escape is back on the tile.
    QWidget* licenses = shown(QStringLiteral("settings-tile-open-source-licenses"));
    if (QWidget* f = window->focusWidget())
        f->clearFocus();
    // Bounded by one press more than there are stops: a full round must have met the tile. If Tab
    // cannot reach it, the loop ends and the assertion below reports it. The key goes to whatever
    // has the focus, as a real one would.
    for (qsizetype i = 0; i <= stops.size() && QApplication::focusWidget() != licenses; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), licenses);
    QTest::keyClick(licenses, Qt::Key_Return);
    QWidget* opened = nullptr;
    waitUntil([&] { return (opened = shown(QStringLiteral("open-source-licenses"))) != nullptr; });
    QPointer<QWidget> guard(opened);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : opened, Qt::Key_Escape);
    waitUntil([&] { return !guard || !guard->isVisible(); });
    // A closed screen alone is not enough. Without the focus back on the tile, a keyboard user
    // would have to walk the page from another place after every visit.
    waitUntil([&] { return QApplication::focusWidget() == licenses; });
    EXPECT_TRUE(page->isVisible());

    // The same way to "Take your clinic with you": its screen, with the export button idle.
    QWidget* exportTile = shown(QStringLiteral("settings-tile-take-clinic-with-you"));
    EXPECT_EQ(exportTile->property("tileText").toString(),
              QStringLiteral("A plain, unencrypted copy in CSV that any spreadsheet can open. Your data, yours to keep or move."));
    for (qsizetype i = 0; i <= stops.size() && QApplication::focusWidget() != exportTile; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), exportTile);
    QTest::keyClick(exportTile, Qt::Key_Return);
    QWidget* exportScreen = nullptr;
    waitUntil([&] { return (exportScreen = shown(QStringLiteral("clinic-export"))) != nullptr; });
    auto* exportButton = exportScreen->findChild<ClinicalButton*>(QStringLiteral("clinic-export-button"));
    ASSERT_TRUE(exportButton);
    // The button is enabled before anything was started. The warning card has the danger tone
    // because the exported copy is not encrypted, as the tile's own text says.
    EXPECT_TRUE(exportButton->isEnabled());
    EXPECT_EQ(exportScreen->findChild<ClinicalCard*>(QStringLiteral("clinic-export-warning"))->tone(), ClinicalCardTone::danger);
    QPointer<QWidget> exportGuard(exportScreen);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : exportScreen, Qt::Key_Escape);
    waitUntil([&] { return !exportGuard || !exportGuard->isVisible(); });
    waitUntil([&] { return QApplication::focusWidget() == exportTile; });
}

// The counterpart of the administrator's page. The device name is made blank as well, so this one
// test covers both a missing right and a missing name; the absent device chip belongs to the name,
// while the other absent tiles belong to the role.
TEST_F(SettingsScreenTest, StaffDeviceSeesNoAdministratorControls)
{
    setAdmin(false);
    // Three spaces are a stored value, but the page has to treat them like no name: the tile shows
    // its replacement text and no chip with blanks is drawn.
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("   "));
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->state().admin);
    for (const char* absent : {"settings-tile-move-clinic-account", "settings-tile-rotate-clinic-key",
                               "settings-tile-sync-diagnostics", "settings-device-chip",
                               "settings-tile-attachment-recovery"})
        EXPECT_FALSE(shown(QString::fromLatin1(absent))) << absent;
    EXPECT_TRUE(shown(QStringLiteral("settings-admin-required")));
    ASSERT_TRUE(shown(QStringLiteral("settings-tile-device-name")));
    EXPECT_EQ(shown(QStringLiteral("settings-tile-device-name"))->property("tileText").toString(),
              QStringLiteral("Device name unavailable"));
    EXPECT_EQ(shown<ClinicalStatusChip>(QStringLiteral("settings-role-chip"))->label(), QStringLiteral("Clinic device"));
    screenshot(QStringLiteral("settings-staff"));
}

TEST_F(SettingsScreenTest, LogOutFromTheDangerZoneEndsOnTheSetupScreenAndKeepsTheRecords)
{
    setAdmin(true);
    // This move could still be finished for another 600 seconds. Log out has to remove it all the
    // same, so its removal cannot be explained by its having run out.
    PendingDriveRebind pending{QStringLiteral("3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c"), QStringLiteral("x@y.z"),
                               clock->now().plusSeconds(600)};
    service->saveSetting(PendingDriveRebind::kSettingKey, pending.encode());
    // With a row in the table the comparison after the log-out means something; 0 patients before
    // and after would also hold for a program that empties the table.
    service->database()->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name) VALUES ('P-1', 'Asha')"));
    const int patients = count("SELECT COUNT(*) FROM patients");
    const int messages = count("SELECT COUNT(*) FROM message_logs");
    ASSERT_TRUE(openSettings());
    press(QStringLiteral("settings-log-out"));
    press(QStringLiteral("settings-confirm-ok"));
    // One route left means that Settings and its dialog are closed and the root, which is the
    // access gate, is in front. The gate then needs its own wait, since it has to read the changed
    // settings before it shows the setup view.
    waitUntil([&] { return app->navigator()->routeCount() == 1; });
    auto* gate = app->accessGate();
    ASSERT_TRUE(gate);
    waitUntil([&] { return gate->view() == AuthWrapper::View::setup; });
    EXPECT_EQ(service->getSetting(QStringLiteral("is_authorized")), QStringLiteral("false"));
    EXPECT_EQ(service->getSetting(QStringLiteral("is_admin")), QStringLiteral("false"));
    // For the clinic code and group a missing setting and an empty one both count as cleared. The
    // unfinished move is held to more below: its setting must be gone altogether.
    EXPECT_EQ(service->getSetting(QStringLiteral("clinic_code")).value_or(QString()), QString());
    EXPECT_EQ(service->getSetting(QStringLiteral("clinic_group_id")).value_or(QString()), QString());
    EXPECT_FALSE(service->getSetting(PendingDriveRebind::kSettingKey).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), patients);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_logs"), messages);
}

TEST_F(SettingsScreenTest, AFailedAdministratorWriteChangesNothingAndSaysSo)
{
    setAdmin(true);
    // Starts from the real port over the database and replaces a single step with one that throws.
    // Everything else would really take effect, so settings changed before the failure and not put
    // back would be found by the comparison.
    editEnvironment = [this](SettingsEnvironment& env) {
        DeviceExit::Port port = DeviceExit::portForLocalDb(*service);
        port.setAdmin = [](bool) { throw StateError(QStringLiteral("injected")); };
        env.exit = std::make_shared<DeviceExit>(std::move(port));
    };
    ASSERT_TRUE(openSettings());
    const QStringList keys{QStringLiteral("is_authorized"), QStringLiteral("is_admin"), QStringLiteral("clinic_code"),
                           QStringLiteral("clinic_group_id")};
    // Kept as optionals, so a setting that was absent before must be absent again afterwards and
    // may not come back as an empty text.
    QList<std::optional<QString>> before;
    for (const QString& key : keys)
        before.append(service->getSetting(key));
    press(QStringLiteral("settings-log-out"));
    press(QStringLiteral("settings-confirm-ok"));
    waitUntil([&] { return !snackbar().isEmpty(); });
    EXPECT_EQ(snackbar(), QStringLiteral("Log out did not complete (StateError). This device is still connected to the clinic."));
    for (qsizetype i = 0; i < keys.size(); ++i)
        EXPECT_EQ(service->getSetting(keys[i]), before[i]) << keys[i].toStdString();
    EXPECT_TRUE(service->tenantBindingRecords().read().has_value());
    // More than one route shows that the program did not fall back to the gate: the user is still
    // in Settings and can try again.
    EXPECT_GT(app->navigator()->routeCount(), 1);
}

// Covers the life of a move that is interrupted: a failed claim, a restart, finishing it, and at
// last one that has run out. The fake move lives in the fixture and survives the restart, and its
// one failure is used up by then, so the second claim succeeds.
TEST_F(SettingsScreenTest, AnUnfinishedMoveSurvivesARestartAndFinishes)
{
    setAdmin(true);
    move->expiry = clock->now().plusSeconds(900);
    move->claimFailures = 1;
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    press(QStringLiteral("settings-tile-move-clinic-account"));
    ClinicalTextField* email = nullptr;
    waitUntil([&] { return (email = shown<ClinicalTextField>(QStringLiteral("settings-move-email"))) != nullptr; });
    // Typed with blanks around it and in mixed case. The prepared and the stored address must both
    // be trimmed and lower case, or the later sign-in could be compared with a spelling nobody
    // else uses.
    email->setText(QStringLiteral("  New.Clinic@Example.COM "));
    press(QStringLiteral("settings-move-continue"));
    waitUntil([&] { return snackbar().startsWith(QStringLiteral("Could not finish the account move")); });
    EXPECT_EQ(move->calls.first(), QStringLiteral("prepare:new.clinic@example.com"));
    const auto recorded = PendingDriveRebind::decode(service->getSetting(PendingDriveRebind::kSettingKey));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->expectedEmail, QStringLiteral("new.clinic@example.com"));
    // The access gate reads the same unfinished move (its notice names it).
    const std::optional<AccessGatePendingMove> atGate =
        LocalAccessGateEnvironment(*service, holders, false, nullptr).pendingDriveRebind();
    ASSERT_TRUE(atGate);
    EXPECT_EQ(atGate->expectedEmail, QStringLiteral("new.clinic@example.com"));
    EXPECT_EQ(atGate->expiresAt.micros(), recorded->expiresAt.micros());

    // The program starts again over the same clinic files.
    app = nullptr;
    // The order of a clean stop: the page goes, its events are handled, and the pool finishes
    // before the service is reset. Resetting the service first would take the database from reads
    // that still run.
    window.reset();
    QCoreApplication::processEvents();
    QThreadPool::globalInstance()->waitForDone();  // the closed page's reads still use the service
    service.reset();
    openService();
    page = openSettings();
    ASSERT_TRUE(page);
    QWidget* tile = nullptr;
    waitUntil([&] { return (tile = shown(QStringLiteral("settings-tile-account-move-pending"))) != nullptr; });
    EXPECT_EQ(tile->property("tileTitle").toString(), QStringLiteral("Account move not finished"));
    screenshot(QStringLiteral("settings-move-unfinished"));
    QMetaObject::invokeMethod(tile, "activate");
    press(QStringLiteral("settings-resume-finish"));
    waitUntil([&] { return snackbar().startsWith(QStringLiteral("Clinic moved to ")); });
    EXPECT_EQ(snackbar(), QStringLiteral("Clinic moved to new.clinic@example.com. The backup uploads to the new account from "
                                         "the next sync; other devices must sign in with it."));
    EXPECT_EQ(service->getSetting(PendingDriveRebind::kSettingKey).value_or(QString()), QString());
    EXPECT_FALSE(LocalAccessGateEnvironment(*service, holders, false, nullptr).pendingDriveRebind());
    waitUntil([&] { return !page->state().pendingMove && !shown(QStringLiteral("settings-tile-account-move-pending")); });

    // An expired move offers only "Not now" and "Abandon move"; abandoning clears it.
    const PendingDriveRebind lapsed{QStringLiteral("3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c"), QStringLiteral("x@y.z"), clock->now()};
    service->saveSetting(PendingDriveRebind::kSettingKey, lapsed.encode());
    page->loadSettings();
    waitUntil([&] { return (tile = shown(QStringLiteral("settings-tile-account-move-pending"))) != nullptr; });
    EXPECT_EQ(tile->property("tileTitle").toString(), QStringLiteral("Account move left over"));
    QMetaObject::invokeMethod(tile, "activate");
    waitUntil([&] { return shown(QStringLiteral("settings-resume-abandon")) != nullptr; });
    EXPECT_FALSE(shown(QStringLiteral("settings-resume-finish")));
    press(QStringLiteral("settings-resume-abandon"));
    waitUntil([&] { return snackbar().startsWith(QStringLiteral("The unfinished move was cleared")); });
    EXPECT_EQ(service->getSetting(PendingDriveRebind::kSettingKey).value_or(QString()), QString());
}

TEST_F(SettingsScreenTest, TheDriveCardConnectsAndDisconnectsThisDevice)
{
    setAdmin(true);
    ClinicalTransportAuthorization lease(*clock);
    lease.activateStrict(std::chrono::seconds(300), 3, {});
    // An empty optional is a device that has never decided, which differs from one that chose to
    // disconnect. Connecting and disconnecting write to it, and its value after the failed attempt
    // is the point of the last check.
    std::optional<QString> consent;  // the device's consent record: never written yet
    bool signInWorks = true;
    GoogleDriveAuthService::Ports ports;
    ports.readConsentRecord = [&consent] { return consent; };
    ports.writeConsentRecord = [&consent](const QString& value) { consent = value; };
    ports.readSetting = [this](const QString& key) { return service->getSetting(key).value_or(QString()); };
    ports.writeSetting = [this](const QString& key, const QString& value) { service->saveSetting(key, value); };
    ports.authorization = &lease;
    ports.registryConfigured = true;
    ports.registryGoogleClientId = QStringLiteral("web-client");
    ports.restoreSession = [] { return std::optional<RegistrySignInResult>(); };
    // Stands for the person's sign-in. With signInWorks false it returns no result, not an
    // exception, and the service has to turn that into a message for the user and leave the
    // consent alone.
    ports.signIn = [this, &signInWorks]() -> std::optional<RegistrySignInResult> {
        if (!signInWorks)
            return std::nullopt;
        RegistrySignInResult r;
        r.providerAccessToken = QStringLiteral("ya29.card");
        r.expiresAtUtc = clock->now().plusSeconds(3600);
        // The blank in front is intended. The setting is expected to keep the address as it was
        // given, while the line on the card shows it trimmed.
        r.googleDisplayEmail = QStringLiteral(" doctor@clinic.example.in");
        return r;
    };
    ports.clock = clock.get();
    // Has to exist before openSettings, which hands the raw pointer to the wiring. The service
    // remains owned by the fixture.
    drive = std::make_unique<GoogleDriveAuthService>(ports);

    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    const auto line = [this] {
        auto* label = shown<ClinicalTextLabel>(QStringLiteral("settings-drive-line"));
        return label ? label->text() : QString();
    };
    waitUntil([&] { return shown(QStringLiteral("settings-drive-connect")) != nullptr; });
    EXPECT_EQ(line(), QStringLiteral("Connect the clinic Google account for encrypted data and media sync."));
    ASSERT_TRUE(shown<ClinicalCard>(QStringLiteral("settings-drive-card")));
    EXPECT_EQ(shown<ClinicalCard>(QStringLiteral("settings-drive-card"))->toneLineText(), QStringLiteral("Backup not connected"));

    press(QStringLiteral("settings-drive-connect"));
    waitUntil([&] { return snackbar() == QStringLiteral("Google Drive backup connected."); });
    waitUntil([&] { return shown(QStringLiteral("settings-drive-disconnect")) != nullptr; });
    EXPECT_EQ(line(), QStringLiteral("Connected as doctor@clinic.example.in."));
    EXPECT_TRUE(shown(QStringLiteral("settings-drive-change"))) << "an administrator may change the account";
    EXPECT_EQ(service->getSetting(QStringLiteral("google_drive_account_email")), QStringLiteral(" doctor@clinic.example.in"));
    if (const QString out = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !out.isEmpty())
        shown(QStringLiteral("settings-drive-card"))->grab().save(out + QStringLiteral("/settings-drive-connected.png"));

    press(QStringLiteral("settings-drive-disconnect"));
    // Waits for the exact text and not merely for a snackbar, since the one from connecting is
    // still the last message until the new one arrives.
    waitUntil([&] { return snackbar() == QStringLiteral("Google Drive backup disconnected."); });
    waitUntil([&] { return shown(QStringLiteral("settings-drive-connect")) != nullptr; });
    EXPECT_EQ(consent, QStringLiteral("disabled"));
    EXPECT_EQ(service->getSetting(QStringLiteral("google_drive_account_email")).value_or(QString()), QString());

    signInWorks = false;
    press(QStringLiteral("settings-drive-connect"));
    waitUntil([&] { return snackbar().startsWith(QStringLiteral("Could not connect")); });
    EXPECT_EQ(snackbar(), QStringLiteral("Could not connect Google Drive backup. The stored Google session has expired. "
                                         "Open clinic settings and sign in again to resume Drive sync."));
    EXPECT_EQ(consent, QStringLiteral("disabled")) << "a connect that got no token leaves consent off";
    // The ports refer to variables of this test, among them the lease and the consent record. The
    // page is therefore closed here, while they still exist, and not left to TearDown.
    app = nullptr;
    window.reset();
    QCoreApplication::processEvents();
}

// The clinic move holds the Drive busy flag from the moment its dialog opens, and lets it go
// when the dialog is left. Without a registry, "Change account" signs this device out of Drive
// and drops the Drive client's cached token.
TEST_F(SettingsScreenTest, AccountChangesHoldTheDriveFlagAndDropTheCachedToken)
{
    setAdmin(true);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    press(QStringLiteral("settings-tile-move-clinic-account"));
    waitUntil([&] { return shown<ClinicalTextField>(QStringLiteral("settings-move-email")) != nullptr; });
    EXPECT_TRUE(page->state().driveBusy) << "busy while the e-mail is asked for";
    QWidget* cancel = nullptr;
    // The button is found by its text, and only a visible one is taken. Several may carry the same
    // label, so the last visible one is kept.
    for (auto* b : window->findChildren<ClinicalButton*>())
        if (b->isVisible() && b->text() == QStringLiteral("Cancel"))
            cancel = b;
    ASSERT_NE(cancel, nullptr);
    QMetaObject::invokeMethod(cancel, "activate");
    waitUntil([&] { return !page->state().driveBusy; });
    // Leaving the dialog must end the busy flag without a trace of the move: nothing was prepared,
    // signed out or claimed.
    EXPECT_TRUE(move->calls.isEmpty());
    app = nullptr;
    window.reset();
    QCoreApplication::processEvents();

    int disconnects = 0;
    int tokensCleared = 0;
    editEnvironment = [&](SettingsEnvironment& env) {
        env.driveStatus = [] {
            GoogleDriveAuthStatus status;
            status.connected = true;
            status.configured = true;
            status.accountEmail = QStringLiteral("doctor@clinic.example.in");
            return status;
        };
        env.disconnectDrive = [&disconnects] { ++disconnects; };
        env.clearDriveToken = [&tokensCleared] { ++tokensCleared; };
    };
    // The argument false opens the page without the registry wiring, where changing the account
    // means no more than leaving the present one on this device. The two counters below show that
    // both steps run, and run once.
    ASSERT_TRUE(openSettings(false));
    press(QStringLiteral("settings-drive-change"));
    press(QStringLiteral("settings-confirm-ok"));
    waitUntil([&] { return !snackbar().isEmpty(); });
    EXPECT_EQ(snackbar(), QStringLiteral("Google Drive disconnected on this device. Reconnect with the new clinic Google account."));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(tokensCleared, 1);
    // The hook refers to counters of this test, so it is removed before they go out of scope.
    editEnvironment = nullptr;
}

// The address is checked before anything leaves the page. Neither a call to the fake move nor a
// stored setting may remain, since a stored move would bring up the unfinished tile at the next
// load.
TEST_F(SettingsScreenTest, MalformedEmailRecordsNothing)
{
    setAdmin(true);
    ASSERT_TRUE(openSettings());
    press(QStringLiteral("settings-tile-move-clinic-account"));
    ClinicalTextField* email = nullptr;
    waitUntil([&] { return (email = shown<ClinicalTextField>(QStringLiteral("settings-move-email"))) != nullptr; });
    email->setText(QStringLiteral("not-an-address"));
    press(QStringLiteral("settings-move-continue"));
    waitUntil([&] { return !snackbar().isEmpty(); });
    EXPECT_EQ(snackbar(), QStringLiteral("That does not look like an email address."));
    EXPECT_TRUE(move->calls.isEmpty());
    EXPECT_FALSE(service->getSetting(PendingDriveRebind::kSettingKey).has_value());
}

}  // namespace

namespace {

// Takes the whole setting of the Settings tests, so the doctor page runs over the same database
// and gate. It is opened from Home while Settings is already open, and each test sets the role
// before opening, because the page decides by it what it shows.
class DoctorSetupTest : public SettingsScreenTest {
protected:
    DoctorSetupScreen* openDoctorSetup()
    {
        SettingsScreen* settings = openSettings();
        EXPECT_TRUE(settings);
        // Home's "Doctor profile" card opens the route.
        app->openFromHome(QStringLiteral("/doctor-setup"));
        auto* screen = app->findChild<DoctorSetupScreen*>();
        EXPECT_TRUE(screen);
        if (screen)
            waitUntil([screen] { return !screen->isLoading(); });
        return screen;
    }
};

TEST_F(DoctorSetupTest, AdministratorSavesTheProfileWithPhonesInInternationalForm)
{
    setAdmin(true);
    DoctorSetupScreen* screen = openDoctorSetup();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->isEditing());  // a new clinic has no profile yet
    EXPECT_FALSE(shown(QStringLiteral("doctor-cancel")));
    // The two phone numbers are the same one in two spellings. 98765 43210 loses its blank and
    // gets +91; 09876 543210 also loses its leading 0. Both must be stored as +919876543210, which
    // is checked after the save.
    const struct {
        DoctorProfile::Field field;
        const char* typed;
    } typed[] = {
        {DoctorProfile::Field::doctorName, " Asha Rao "},
        {DoctorProfile::Field::specialization, "Dentist"},
        {DoctorProfile::Field::clinicName, "Sunrise Dental"},
        {DoctorProfile::Field::clinicAddress, "Pune"},
        {DoctorProfile::Field::clinicPhone, "98765 43210"},
        {DoctorProfile::Field::whatsappNumber, "09876 543210"},
        {DoctorProfile::Field::hprId, "71-1234-5678-9012"},
    };
    for (const auto& t : typed)
        screen->fieldFor(t.field)->setText(QString::fromUtf8(t.typed));
    // The fees are optional defaults: empty is accepted (the bill's own default then applies),
    // a typed fee must be an amount, and filling one never makes the other required.
    for (DoctorProfile::Field fee : {DoctorProfile::Field::defaultNewPatientFee, DoctorProfile::Field::defaultOldPatientFee}) {
        EXPECT_TRUE(screen->fieldFor(fee)->validate());
        EXPECT_FALSE(screen->fieldFor(fee)->shownError());
    }
    screen->fieldFor(DoctorProfile::Field::defaultNewPatientFee)->setText(QStringLiteral("500"));
    EXPECT_TRUE(screen->fieldFor(DoctorProfile::Field::defaultOldPatientFee)->validate());
    // A wrong amount in between shows the message of the fee box. It is replaced by a right one
    // before the save, since the save would otherwise be refused.
    screen->fieldFor(DoctorProfile::Field::defaultNewPatientFee)->setText(QStringLiteral("-5"));
    EXPECT_FALSE(screen->fieldFor(DoctorProfile::Field::defaultNewPatientFee)->validate());
    EXPECT_EQ(screen->fieldFor(DoctorProfile::Field::defaultNewPatientFee)->shownError(), QStringLiteral("Enter a valid amount"));
    screen->fieldFor(DoctorProfile::Field::defaultNewPatientFee)->setText(QStringLiteral("500"));
    screen->fieldFor(DoctorProfile::Field::defaultOldPatientFee)->setText(QStringLiteral("300"));

    // The photo, through the action sheet and the file dialog: a 4000 by 3000 PNG.
    {
        // Four to three and far larger than needed: scaled to a width of 800 the height becomes
        // 3000 * 800 / 4000 = 600. Saving it as PNG also shows that the program converts the
        // picture and does not just copy the file.
        QImage big(4000, 3000, QImage::Format_RGB32);
        big.fill(QColor(20, 120, 200));
        ASSERT_TRUE(big.save(dir.filePath(QStringLiteral("portrait.png")), "PNG"));
    }
    press(QStringLiteral("doctor-photo-button"));
    ClinicalActionSheet* sheet = nullptr;
    waitUntil([&] { return (sheet = window->findChild<ClinicalActionSheet*>()) != nullptr && !sheet->rows().isEmpty(); });
    ASSERT_TRUE(sheet);
    QString dialogTitle;
    // The file dialog is modal, so the click further down may not return until it has been
    // answered. The timer is started beforehand and answers from within the running event loop: it
    // looks every 5 ms for an active modal file dialog and does nothing until there is one.
    auto* answer = new QTimer(window.get());
    answer->setInterval(5);
    QObject::connect(answer, &QTimer::timeout, answer, [&, answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answer->stop();
        dialogTitle = dialog->windowTitle();
        dialog->selectFile(dir.filePath(QStringLiteral("portrait.png")));
        // Queued, so that the dialog is accepted only after this handler has returned and the file
        // selection has been taken in. The timer was stopped first, so the dialog is answered
        // once.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    answer->start();
    QTest::mouseClick(sheet->rows().first(), Qt::LeftButton);
    waitUntil([&] { return shown(QStringLiteral("doctor-photo-button")) != nullptr &&
                           shown<ClinicalButton>(QStringLiteral("doctor-photo-button"))->label() == QStringLiteral("Change profile photo"); });
    EXPECT_EQ(dialogTitle, QStringLiteral("Choose a profile photo"));

    // The spy has to be there before the press; a save that ends quickly would otherwise have sent
    // its signal unheard, and the wait would have nothing to see.
    QSignalSpy saved(screen, &DoctorSetupScreen::saveFinished);
    press(QStringLiteral("doctor-save"));
    waitUntil([&] { return saved.count() == 1; });
    EXPECT_TRUE(saved.first().first().toBool());
    const QString stored = service->getSetting(QStringLiteral("doctor_profile")).value_or(QString());
    const JsonReader::Result json = JsonReader::read(stored.toUtf8());
    ASSERT_TRUE(json.ok() && json.value.isObject());
    // The form filled nine fields and the photo a tenth, so the object also holds the fields that
    // were left alone. The count pins the complete set of stored keys, and a field added to the
    // profile has to be counted here as well.
    EXPECT_EQ(json.value.toObject().size(), 24);
    EXPECT_FALSE(stored.contains(u' ') && stored.contains(QStringLiteral("\": ")));  // compact
    EXPECT_TRUE(stored.contains(QStringLiteral("\"clinicPhone\":\"+919876543210\"")));
    EXPECT_TRUE(stored.contains(QStringLiteral("\"whatsappNumber\":\"+919876543210\"")));
    EXPECT_TRUE(stored.contains(QStringLiteral("\"doctorName\":\"Asha Rao\"")));
    // The photo is kept as an 800 by 600 JPEG under the clinic's files, named by the time.
    const QString photo = json.value.toObject().value(QStringLiteral("profileImagePath")).toString();
    EXPECT_TRUE(photo.startsWith(QStringLiteral("doctor_profile/doctor_photo_2026-12-16T15-30-00"))) << photo.toStdString();
    EXPECT_TRUE(photo.endsWith(QStringLiteral(".jpg"))) << photo.toStdString();
    QStringList written;
    // Searches the whole folder, whatever directory the program chose. Exactly one file may be
    // found, so neither a second copy nor a leftover of the conversion under that name goes
    // unnoticed.
    for (QDirIterator it(dir.path(), {QStringLiteral("doctor_photo_*.jpg")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        written << it.next();
    ASSERT_EQ(written.size(), 1) << written.join(u' ').toStdString();
    // The profile stores a path relative to the clinic's files. The full path found on disk must
    // end with it, which ties the stored text to the file that really exists.
    EXPECT_TRUE(written.first().endsWith(photo));
    QImageReader reader(written.first());
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    EXPECT_EQ(reader.size(), QSize(800, 600));
    EXPECT_FALSE(screen->isEditing());
    // The view mode leaves out the registry identifiers it edits.
    waitUntil([&] { return shown(QStringLiteral("doctor-view-doctorName")) != nullptr; });
    EXPECT_FALSE(shown(QStringLiteral("doctor-view-hprId")));
    screenshot(QStringLiteral("doctor-profile-view"));

    // The device stops being an administrator while the screen is open: the profile goes.
    service->beginAdministratorChange();
    // The setting is changed between the begin and the end of the change, so the page never has to
    // judge a half-made one. It must drop the profile already shown, not only refuse the next
    // opening.
    setAdmin(false);
    service->endAdministratorChange();
    waitUntil([&] { return !screen->hasAdminAccess() && shown(QStringLiteral("doctor-admin-required")) != nullptr; });
    EXPECT_FALSE(shown(QStringLiteral("doctor-view-doctorName")));
    EXPECT_FALSE(shown(QStringLiteral("doctor-edit")));
}

// The form as it is typed into: a save that finds fields missing marks them, and each mark
// goes as soon as its field is filled; a fee typed in one box never makes the other required.
TEST_F(DoctorSetupTest, AMarkedFieldClearsOnceFilledAndOneFeeNeverRequiresTheOther)
{
    setAdmin(true);
    DoctorSetupScreen* screen = openDoctorSetup();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->isEditing());
    using F = DoctorProfile::Field;
    // Types into the inner line edit with key events, because setting the text from code need not
    // pass through the same handling as a user's input, and the clearing of marks hangs on that
    // input. The old text is selected first, so the new one replaces it.
    const auto type = [&](F field, const QString& text) {
        auto* editor = screen->fieldFor(field)->findChild<QLineEdit*>();
        ASSERT_TRUE(editor) << DoctorProfile::keys().at(int(field)).toStdString();
        editor->setFocus();
        editor->selectAll();
        QTest::keyClicks(editor, text);
    };
    // Gives an empty text when the field shows no error, so the checks below can compare plain
    // strings for both cases.
    const auto error = [&](F field) { return screen->fieldFor(field)->shownError().value_or(QString()); };

    type(F::defaultNewPatientFee, QStringLiteral("500"));
    press(QStringLiteral("doctor-save"));
    waitUntil([&] { return !snackbar().isEmpty(); });
    EXPECT_EQ(snackbar(), QStringLiteral("Some required clinic details are missing or invalid."));
    // The save failed because other fields are missing. The fee left empty must carry no mark
    // although its neighbour was filled; it stays optional.
    EXPECT_EQ(error(F::defaultOldPatientFee), QString());
    EXPECT_EQ(error(F::defaultNewPatientFee), QString());

    const struct {
        F field;
        const char* marked;
        const char* typed;
    } cases[] = {
        {F::doctorName, "Doctor name (English) is required", "Asha Rao"},
        {F::clinicPhone, "Required", "98765 43210"},
        {F::whatsappNumber, "Required", "98765 43210"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.field), QString::fromUtf8(c.marked));
        type(c.field, QString::fromUtf8(c.typed));
        EXPECT_EQ(error(c.field), QString()) << c.typed;
    }
    // A wrong value typed over a right one is marked only at the next save, and cleared as
    // soon as it is right again.
    type(F::defaultOldPatientFee, QStringLiteral("-5"));
    // While typing, marks may go but not come: the negative amount stays unmarked until the save
    // below checks it.
    EXPECT_EQ(error(F::defaultOldPatientFee), QString());
    press(QStringLiteral("doctor-save"));
    // Waits for the mark and not for a snackbar, as the message of the first failed save is still
    // the last one recorded and would end such a wait at once.
    waitUntil([&] { return error(F::defaultOldPatientFee) == QLatin1String("Enter a valid amount"); });
    type(F::defaultOldPatientFee, QStringLiteral("300"));
    EXPECT_EQ(error(F::defaultOldPatientFee), QString());
    EXPECT_EQ(error(F::defaultNewPatientFee), QString());
}

TEST_F(DoctorSetupTest, StaffDeviceIsRefusedOnScreenAndByTheStore)
{
    setAdmin(false);
    DoctorSetupScreen* screen = openDoctorSetup();
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->hasAdminAccess());
    QWidget* refused = shown(QStringLiteral("doctor-admin-required"));
    ASSERT_TRUE(refused);
    QStringList lines;
    for (auto* label : refused->findChildren<ClinicalTextLabel*>())
        lines << label->text();
    EXPECT_TRUE(lines.contains(QStringLiteral("Administrator access required"))) << lines.join(u'|').toStdString();
    EXPECT_FALSE(shown(QStringLiteral("doctor-save")));
    // The hidden form is only half of the protection, so the store is called directly, past the
    // page. It must refuse with its own message; returning normally is reported as a failure, and
    // the check after it makes sure nothing was written before the refusal.
    try {
        service->saveDoctorProfile(DoctorProfile().with(DoctorProfile::Field::doctorName, QStringLiteral("Forced")));
        ADD_FAILURE() << "the store took a profile from a staff device";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("doctor_profile_admin_required"));
    }
    EXPECT_FALSE(service->getSetting(QStringLiteral("doctor_profile")).value_or(QString()).contains(QStringLiteral("Forced")));
}

TEST(DoctorSetupPhoto, ALargePictureBecomesAnEightHundredWideJpeg)
{
    QTemporaryDir dir;
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(QColor(20, 120, 200));
    const QString source = dir.filePath(QStringLiteral("big.png"));
    ASSERT_TRUE(big.save(source, "PNG"));
    // The name is made from the UTC time given, with dashes for the colons and three digits for
    // the fraction: 250000 microseconds become .250. The picture is scaled by the same rule as on
    // the page, 4000 by 3000 to 800 by 600.
    const QString stored = DoctorSetupScreen::storePhoto(source, dir.path(), Instant::fromUtc(2026, 12, 16, 11, 5, 9, 250000));
    EXPECT_EQ(stored, dir.filePath(QStringLiteral("doctor_profile/doctor_photo_2026-12-16T11-05-09.250Z.jpg")));
    QImageReader reader(stored);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    EXPECT_EQ(reader.size(), QSize(800, 600));
    // Blanks count as no fee, and the text then names the default amount along with the word
    // default, so that it is not taken for an entry of the clinic.
    EXPECT_EQ(DoctorSetupScreen::formatFee(QStringLiteral("  ")), QStringLiteral("₹500 (default)"));
    EXPECT_THROW(DoctorSetupScreen::storePhoto(dir.filePath(QStringLiteral("missing.png")), dir.path(), Instant()), StateError);
}

}  // namespace

// Two devices of one clinic against the registry stand-in: on A, Settings, Devices shows B
// asking to join; Approve asks A's person to confirm, approves and delivers the clinic key;
// B then takes up the key A holds. With the registry down, the last list stays under the
// "Registry unreachable" card.
TEST_F(SettingsScreenTest, DevicesApprovesAPendingDeviceAndDeliversTheClinicKey)
{
    using namespace registrytest;
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    // Prompts are counted as a difference from here, because joining the clinic may already have
    // asked for confirmations.
    const int aPrompts = a.device->prompts;
    auto administration = std::make_shared<RegistryAdministrationServices>(a.admin);
    // Set before openSettings, which passes the port to the app. The port gets a function that
    // returns the administration services, a way to change the role in this database, and a store
    // in the same database for the last list.
    rosterPort = std::make_shared<const DeviceRosterPort>(DeviceRosterPort::forAdministration([administration] { return administration; }, true,
                                                                  [this](bool admin) { setAdmin(admin); },
                                                                  DeviceRosterPort::storeFor(*service)));
    setAdmin(true);
    openSettings();

    const QString card = QStringLiteral("settings-device-card-") + b.deviceId;
    waitUntil([&] { return shown<ClinicalCard>(card) != nullptr; });
    EXPECT_EQ(shown<ClinicalCard>(card)->tone(), ClinicalCardTone::warning);
    EXPECT_EQ(shown<ClinicalCard>(card)->toneLineText(), QStringLiteral("Approval requested"));
    EXPECT_NE(shown(QStringLiteral("settings-device-card-") + a.deviceId), nullptr);
    EXPECT_EQ(shown(QStringLiteral("settings-registry-unreachable")), nullptr);
    if (const QString out = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !out.isEmpty())
        shown(QStringLiteral("settings-device-roster"))->grab().save(out + QStringLiteral("/settings-devices-approval-requested.png"));

    // Counted before the press, so that nextSnackbar returns the answer to this approval and not
    // an earlier message.
    const qsizetype beforeApproval = snackbarsShown();
    press(QStringLiteral("settings-device-approve"));
    EXPECT_EQ(nextSnackbar(beforeApproval), QStringLiteral("Device approved."));
    // The approval and the delivery of the key together may ask the person only once, so the
    // prompts grow by exactly one.
    EXPECT_EQ(a.device->prompts, aPrompts + 1);
    EXPECT_EQ(registry.server.enrolledDevice(b.deviceId)->status, QStringLiteral("authorized"));
    // The page loads again: B's card then offers promotion, as an authorized device's does.
    waitUntil([&] {
        ClinicalCard* approved = shown<ClinicalCard>(card);
        return approved && approved->findChild<QWidget*>(QStringLiteral("settings-device-make-admin"))
               && shown(QStringLiteral("settings-device-approve")) == nullptr;
    });

    // B's next setup poll: authorized, and the clinic key it adopted is A's.
    const RegistryEnrollmentResult again = b.setup.beginEnrollment(QStringLiteral("Dental chair 2"), kJoinCode);
    ASSERT_TRUE(b.setup.authorizeEnrollment(again).session);
    // Keys are compared through their commitments: equal commitments show that both devices hold
    // the same key for generation 1 without the test handling the key itself.
    EXPECT_EQ(b.epochKeys->requireActive(kClinic, 1).commitment(), a.epochKeys->requireActive(kClinic, 1).commitment());
    const std::optional<TransportAuthorizationLease> lease = b.lifecycle->currentLease();
    ASSERT_TRUE(lease);
    // The times are in microseconds, so 300'000'000 is 300 seconds, the longest a lease may run
    // from issue to expiry.
    EXPECT_LE(lease->expiresAt.micros() - lease->issuedAt.micros(), 300'000'000);

    // The registry goes away: the last list stays, under the warning.
    registry.server.failAll(LocalHttpsResponse::json(503, "{}"));
    press(QStringLiteral("settings-devices-refresh"));
    waitUntil([&] { return shown(QStringLiteral("settings-registry-unreachable")) != nullptr; });
    EXPECT_NE(shown(card), nullptr);
    if (const QString out = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !out.isEmpty())
        shown(QStringLiteral("settings-device-roster"))->grab().save(out + QStringLiteral("/settings-devices-registry-unreachable.png"));
    // The list is kept on this device: the next run shows it before (or without) the registry.
    const QList<DeviceRosterPort::Row> kept =
        DeviceRosterPort::forAdministration([administration] { return administration; }, true, {},
                                            DeviceRosterPort::storeFor(*service))
            .lastKnown();
    ASSERT_EQ(kept.size(), 2);
    for (const DeviceRosterPort::Row& row : kept) {
        EXPECT_EQ(row.status, QStringLiteral("authorized"));
        // Both devices are authorized, but only A was made administrator by its bootstrap;
        // approving B gave it no such right.
        EXPECT_EQ(row.isAdmin, row.deviceId == a.deviceId);
    }
    EXPECT_TRUE(LocalDbAuthorizedDevices(*service).isDeviceAdminForSync(a.deviceId));
    registry.server.failAll(std::nullopt);

    // Rotate clinic key: confirmed, two screen-lock confirmations, the new generation named.
    const int before = a.device->prompts;
    press(QStringLiteral("settings-tile-rotate-clinic-key"));
    // Taken after the tile was pressed but before the confirmation, as the rotation begins only
    // with the latter.
    const qsizetype shownBefore = snackbarsShown();
    press(QStringLiteral("settings-confirm-ok"));
    EXPECT_EQ(nextSnackbar(shownBefore), QStringLiteral("Clinic key rotated to generation 2. Other devices pick it up "
                                                        "automatically the next time they sync."));
    // Rotating costs two confirmations, where the approval cost one. The last check then shows
    // that B obtains the key of generation 2 as well, though only A pressed anything.
    EXPECT_EQ(a.device->prompts, before + 2);
    EXPECT_EQ(b.clinicKey(2).commitment(), a.epochKeys->requireActive(kClinic, 2).commitment());
}

// The clinic account move against the registry stand-in, in a program killed (SIGKILL) once the
// move is prepared at the registry and remembered on the device, before the claim: started
// again over the same clinic folder, Settings shows "Account move not finished" and "Finish
// move" moves the clinic. The registry stand-in lives in this (the parent) process; the child
// is the same device (its secure store and keys handed over in the folder) and reaches it over
// 127.0.0.1.
namespace {

// Given to the child as its test filter, so it has to match the suite and name of the test below
// letter by letter. After a renaming that misses this text the child would find no test to run and
// never reach the expected point.
const char* const kMoveKillTest = "SettingsScreenTest.AMoveKilledBeforeTheClaimIsFinishedAfterTheRestart";
const QString kMovedSubject = QStringLiteral("104000000000000000777");
const QString kMovedEmail = QStringLiteral("new.clinic@example.in");

void writeEntries(const QString& path, const std::map<QString, QByteArray>& entries)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One entry per line, key and value in hex with a blank between: key ab with a line break as
    // its value becomes 6162 0a. In hex neither a blank nor a line break of the data can be taken
    // for a separator, so binary keys pass unharmed.
    for (const auto& [key, value] : entries)
        file.write(key.toUtf8().toHex() + ' ' + value.toHex() + '\n');
}

std::map<QString, QByteArray> readEntries(const QString& path)
{
    std::map<QString, QByteArray> entries;
    QFile file(path);
    // A file that cannot be opened gives an empty map, the same as an empty file. A forgotten
    // hand-over therefore shows up later, as a device without its keys, and not at this point.
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        // The text after the final line break is an empty piece without a blank, and it is skipped
        // here. A line with a blank at the very start, meaning an empty key, is skipped too; an
        // empty value is accepted.
        if (space > 0)
            entries.emplace(QString::fromUtf8(QByteArray::fromHex(line.left(space))), QByteArray::fromHex(line.mid(space + 1)));
    }
    return entries;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty one give the same empty result, so callers cannot tell them
    // apart here.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program of the child: prepares the move with the person's confirmation and stops for good
// where it would sign in as the new account, just before the claim.
void childMovesTheClinic(const QString& folder, LocalDbService& db)
{
    using namespace registrytest;
    Registry registry;  // its own stand-in stays idle: the calls go to the parent's
    // The child continues from the parent's registry time, handed over in milliseconds. Running on
    // a time of its own, it could find the parent's leases and expiries already past or not yet
    // begun.
    registry.clock.carryOnFrom(qEnvironmentVariable("HALVYRA_MOVE_CLOCK").toLongLong());
    RegistryHttpClient::Options http;
    // The parent's server presents a certificate of the test authority. Its certificate is given
    // to the client here, since no system store knows it and the TLS connection would be refused.
    http.caCertificates = QSslCertificate::fromData(readAll(folder + QStringLiteral("/ca.pem")));
    registry.http = std::make_shared<RegistryHttpClient>(http);
    // Client and invoker are exchanged before the installation is built from this registry, so
    // that its calls go to the parent from the first one on.
    registry.invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        registry.http, RegistryOrigin::parse(qEnvironmentVariable("HALVYRA_MOVE_ORIGIN")),
        qEnvironmentVariable("HALVYRA_MOVE_ANON_KEY"), [] { return QStringLiteral("access-token"); });
    auto device = std::make_shared<WindowsLikeDevice>(readAll(folder + QStringLiteral("/presence.pem")),
                                                      readEntries(folder + QStringLiteral("/device-keys.txt")));
    Installation a(registry, readEntries(folder + QStringLiteral("/store.txt")), device);

    RegistryAccountMovePort::Sources s;
    RegistryAdministrationServices* admin = &a.admin;
    // The administration object belongs to the installation. The shared pointer only lends it, and
    // its empty deleter keeps it from being destroyed a second time.
    s.administration = [admin] { return std::shared_ptr<RegistryAdministrationServices>(admin, [](auto*) {}); };
    s.signOut = [] {};
    s.signIn = [] {
        // The named point: the move is prepared and remembered; the claim comes next.
        std::printf("BEFORE_CLAIM\n");
        // Flushed at once, because output to a pipe is buffered and the parent waits for this line
        // before it kills the process. The endless loop then holds the move here; pause() returns
        // after a handled signal, which is why it is repeated.
        std::fflush(stdout);
        for (;;)
            ::pause();
    };
    s.driveConsent = [] { return true; };
    SettingsAccountMove move(std::make_shared<RegistryAccountMovePort>(std::move(s)),
                             {[&db](const QString& key) { return db.getSetting(key); },
                              [&db](const QString& key, const QString& value) { db.saveSetting(key, value); }});
    const SettingsAccountMove::Message m = move.move(kMovedEmail);
    // Reached only if the move came back, so the stop in the sign-in was not met. The parent looks
    // for this word and fails the test when it finds it.
    std::printf("NOT_STOPPED %s\n", qPrintable(m.text));
    std::fflush(stdout);
}

}  // namespace

TEST_F(SettingsScreenTest, AMoveKilledBeforeTheClaimIsFinishedAfterTheRestart)
{
    using namespace registrytest;
    // The same test runs in two processes. The parent starts its own program again with a role in
    // the environment, and the child takes this branch and leaves before the parent's part.
    if (TestChildProcess::role() == QStringLiteral("moves")) {
        // This process's fixture made a clinic of its own; the move runs over the parent's.
        service.reset();
        const QString folder = qEnvironmentVariable("HALVYRA_MOVE_FOLDER");
        LocalDbTestFeatures dbFeatures;
        // Opens the parent's clinic folder and not the one SetUp made for this process, so what
        // the move remembers is written where the parent will look for it after the kill.
        LocalDbService db(TestFolderDatabase::dependencies(folder, factory, clock), dbFeatures.features());
        db.init();
        childMovesTheClinic(folder, db);
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    ASSERT_TRUE(a.atRegistry());
    setAdmin(true);
    // The device as the child takes it up: its secure store, its keys, the registry's authority.
    const QString folder = dir.path();
    writeEntries(folder + QStringLiteral("/store.txt"), a.storeEntries());
    writeEntries(folder + QStringLiteral("/device-keys.txt"), a.device->keyEntries());
    {
        // The block closes both files at its end, which puts their contents on disk before the
        // child is started and reads them.
        QFile pem(folder + QStringLiteral("/presence.pem"));
        ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
        pem.write(a.device->presencePrivatePem());
        QFile ca(folder + QStringLiteral("/ca.pem"));
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(TestCertificateAuthority::shared().caCertificatePem());
    }
    const qint64 registryTime = registry.clock.now().millis();
    service.reset();  // the child has the clinic folder to itself

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), QStringLiteral("moves"));
    env.insert(QStringLiteral("HALVYRA_MOVE_FOLDER"), folder);
    env.insert(QStringLiteral("HALVYRA_MOVE_ORIGIN"), registry.server.origin());
    env.insert(QStringLiteral("HALVYRA_MOVE_ANON_KEY"), registry.server.anonKey());
    env.insert(QStringLiteral("HALVYRA_MOVE_CLOCK"), QString::number(registryTime));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QString::fromLatin1(kMoveKillTest)});
    ASSERT_TRUE(child.waitForStarted(-1));
    QByteArray output;
    // Output can arrive in pieces, so it is collected and searched as a whole. The loop also ends
    // when the child stops by itself, and the assertion below then prints what it said.
    while (child.state() == QProcess::Running && !output.contains("BEFORE_CLAIM\n")) {
        child.waitForReadyRead(-1);
        output += child.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("BEFORE_CLAIM\n")) << output.toStdString();
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(-1);
    output += child.readAllStandardOutput();
    // A process ended by a signal is reported as a crash. A normal exit would mean that the child
    // was done before the kill, and the rest of the test would then check the wrong situation.
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();
    EXPECT_FALSE(output.contains("NOT_STOPPED")) << output.toStdString();
    // These three lines fix the state at the kill: prepared once, never claimed, and the clinic
    // still at its first account binding, generation 1.
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_prepare_drive_rebind")), 1);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_claim_drive_rebind")), 0);
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 1);

    // The program starts again over the same folder: the same device, a fresh page.
    openService();
    const auto recorded = PendingDriveRebind::decode(service->getSetting(PendingDriveRebind::kSettingKey));
    ASSERT_TRUE(recorded) << "the prepared move was not on the device when the program stopped";
    EXPECT_EQ(recorded->expectedEmail, kMovedEmail);
    auto restartedDevice = std::make_shared<WindowsLikeDevice>(readAll(folder + QStringLiteral("/presence.pem")),
                                                               readEntries(folder + QStringLiteral("/device-keys.txt")));
    Installation restarted(registry, readEntries(folder + QStringLiteral("/store.txt")), restartedDevice);
    EXPECT_EQ(restarted.deviceId, a.deviceId);
    // The page compares the move's expiry with the fixture's clock, which SetUp placed at a fixed
    // date. It is moved to the registry's time, so that the move is neither long past nor far
    // ahead.
    clock->set(registry.clock.now());
    editEnvironment = [&](SettingsEnvironment& e) {
        RegistryAccountMovePort::Sources s;
        RegistryAdministrationServices* admin = &restarted.admin;
        s.administration = [admin] { return std::shared_ptr<RegistryAdministrationServices>(admin, [](auto*) {}); };
        s.signOut = [&registry] { registry.signOut(); };
        s.signIn = [&registry] { registry.signInAs(kMovedSubject, kMovedEmail); };
        s.driveConsent = [] { return true; };
        e.accountMove = std::make_shared<RegistryAccountMovePort>(std::move(s));
    };
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    QWidget* tile = nullptr;
    waitUntil([&] { return (tile = shown(QStringLiteral("settings-tile-account-move-pending"))) != nullptr; });
    EXPECT_EQ(tile->property("tileTitle").toString(), QStringLiteral("Account move not finished"));
    QMetaObject::invokeMethod(tile, "activate");
    press(QStringLiteral("settings-resume-finish"));
    waitUntil([&] { return snackbar().startsWith(QStringLiteral("Clinic moved to ")); });
    EXPECT_EQ(snackbar(), QStringLiteral("Clinic moved to new.clinic@example.in. The backup uploads to the new account from "
                                         "the next sync; other devices must sign in with it."));
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_claim_drive_rebind")), 1);
    EXPECT_EQ(registry.server.clinicSettings(kClinic).googleEmail, kMovedEmail);
    // One claim moves the binding from generation 1 to 2. Together with the single claim counted
    // above, this shows that the restart took up the old move and did not start another.
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 2);
    EXPECT_EQ(service->getSetting(PendingDriveRebind::kSettingKey).value_or(QString()), QString());
    waitUntil([&] { return !page->state().pendingMove; });
    // The page's workers use the installation of this test: they end before it does.
    app = nullptr;
    window.reset();
    QCoreApplication::processEvents();
    QThreadPool::globalInstance()->waitForDone();
}

// Registry ceremonies of a device killed (SIGKILL) at a step: the registry stand-in lives in
// this (the parent) process and ends the child the moment the child's next call of the
// ceremony arrives, before answering it; the device's secure store is a file of its folder and
// its keys are handed over there, so the device started again is the same installation.
namespace {

// Both names are passed on as test filters and must equal the full names of the tests below, suite
// included, or the child would run nothing.
const char* const kApprovalKillTest = "SettingsScreenTest.AnApprovalKilledBeforeTheKeyDeliveryIsDeliveredAfterTheRestart";
const char* const kFirstEpochKillTest = "SettingsScreenTest.AFirstEpochKilledBeforeItsActivationIsFinishedAtTheNextStart";

// What a child needs to be this device against the parent's stand-in.
void handOverDevice(const QString& folder, const registrytest::WindowsLikeDevice& device)
{
    // Writes the device's keys, the key used for confirmations and the certificate of the test
    // authority. takeOverDevice and pointAtParentRegistry read the same file names, so a name
    // changed here has to be changed there.
    writeEntries(folder + QStringLiteral("/device-keys.txt"), device.keyEntries());
    QFile pem(folder + QStringLiteral("/presence.pem"));
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    pem.write(device.presencePrivatePem());
    QFile ca(folder + QStringLiteral("/ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(TestCertificateAuthority::shared().caCertificatePem());
}

std::shared_ptr<registrytest::WindowsLikeDevice> takeOverDevice(const QString& folder)
{
    return std::make_shared<registrytest::WindowsLikeDevice>(readAll(folder + QStringLiteral("/presence.pem")),
                                                             readEntries(folder + QStringLiteral("/device-keys.txt")));
}

std::shared_ptr<SecureStorage> deviceStore(const QString& folder)
{
    // Each call makes a new object over the same file. What a killed process had stored is found
    // by the next one, whereas a store in memory would have died with it.
    return std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/registry-secrets.ini"));
}

// In the child: its own idle stand-in's client pointed at the parent's, on the parent's time.
void pointAtParentRegistry(registrytest::Registry& registry, const QString& folder)
{
    // Must be called before an Installation is built from this registry, as both callers do, so
    // that the installation gets the client and invoker directed at the parent.
    registry.clock.carryOnFrom(qEnvironmentVariable("HALVYRA_KILL_CLOCK").toLongLong());
    RegistryHttpClient::Options http;
    http.caCertificates = QSslCertificate::fromData(readAll(folder + QStringLiteral("/ca.pem")));
    registry.http = std::make_shared<RegistryHttpClient>(http);
    registry.invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        registry.http, RegistryOrigin::parse(qEnvironmentVariable("HALVYRA_KILL_ORIGIN")),
        qEnvironmentVariable("HALVYRA_KILL_ANON_KEY"), [] { return QStringLiteral("access-token"); });
}

// Runs `testName` as a child of role `role` over `folder`; the stand-in kills it when a call of
// `killAt` arrives. Returns the child's output, once it has ended.
QByteArray runKilledAt(registrytest::Registry& registry, const char* testName, const QString& role, const QString& folder,
                       const QString& killAt, const QList<std::pair<QString, QString>>& extra = {})
{
    // Carries three meanings for the handler: 0 while the child's id is not known, a positive
    // number for the id to kill, and -1 when the child could not be started.
    auto pid = std::make_shared<std::atomic<qint64>>(0);
    auto kills = std::make_shared<std::atomic<int>>(0);
    registry.server.onRpc(killAt, [pid, kills](const FakeRegistryServer::RpcCall&) {
        // The child's id is known once its start has returned.
        while (pid->load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (const qint64 p = pid->load(); p > 0) {
            ::kill(pid_t(p), SIGKILL);
            ++*kills;
        }
        // An answer has to be returned even though its receiver is dead by now. The real route is
        // never served for this call, so the registry stays in the state before the step.
        return LocalHttpsResponse::json(503, "{}");
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), role);
    env.insert(QStringLiteral("HALVYRA_KILL_FOLDER"), folder);
    env.insert(QStringLiteral("HALVYRA_KILL_ORIGIN"), registry.server.origin());
    env.insert(QStringLiteral("HALVYRA_KILL_ANON_KEY"), registry.server.anonKey());
    env.insert(QStringLiteral("HALVYRA_KILL_CLOCK"), QString::number(registry.clock.now().millis()));
    for (const auto& [name, value] : extra)
        env.insert(name, value);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QString::fromLatin1(testName)});
    if (!child.waitForStarted(-1)) {
        pid->store(-1);
        registry.server.serveRoute(killAt);
        return "did not start\nNOT_KILLED_AT_THE_STEP";
    }
    pid->store(child.processId());
    child.waitForFinished(-1);
    QByteArray output = child.readAll();
    registry.server.serveRoute(killAt);
    // The result counts only if the child ended through a signal and the handler killed exactly
    // once. A child that crashed by itself before the step, or went on past it, gets the marker
    // added to its output, and the callers look for that.
    if (child.exitStatus() != QProcess::CrashExit || kills->load() != 1)
        output += "\nNOT_KILLED_AT_THE_STEP";
    return output;
}

}  // namespace

// Killed between the approval and the key delivery: after the restart the device's row waits
// for its key ("EnvelopePending", "Deliver clinic key"), and the delivery completes it with A's key.
TEST_F(SettingsScreenTest, AnApprovalKilledBeforeTheKeyDeliveryIsDeliveredAfterTheRestart)
{
    using namespace registrytest;
    if (TestChildProcess::role() == QStringLiteral("approves")) {
        const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
        Registry registry;
        pointAtParentRegistry(registry, folder);
        Installation a(registry, deviceStore(folder), takeOverDevice(folder));
        auto administration = std::make_shared<RegistryAdministrationServices>(a.admin);
        // The child builds its page like the parent does later, but over its own fixture database.
        // What survives the kill is the device's store in the handed-over folder and the state of
        // the parent's registry.
        rosterPort = std::make_shared<const DeviceRosterPort>(DeviceRosterPort::forAdministration([administration] { return administration; }, true,
                                                                      [this](bool admin) { setAdmin(admin); },
                                                                      DeviceRosterPort::storeFor(*service)));
        setAdmin(true);
        openSettings();
        waitUntil([&] { return shown(QStringLiteral("settings-device-approve")) != nullptr; });
        const qsizetype before = snackbarsShown();
        press(QStringLiteral("settings-device-approve"));
        // Not reached when the kill works: the press starts the approval, and the process ends at
        // the call that would publish the key. If the line is printed, the parent reports it.
        std::printf("NOT_STOPPED %s\n", qPrintable(nextSnackbar(before)));
        std::fflush(stdout);
        app = nullptr;
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    Registry registry;
    const QString folder = dir.path() + QStringLiteral("/device-a");
    ASSERT_TRUE(QDir().mkpath(folder));
    QString aId;
    {
        // The first installation lives only inside this block. It is gone before the child opens
        // the same store and the same keys, so the device is not running twice.
        Installation a(registry, deviceStore(folder), std::make_shared<WindowsLikeDevice>());
        a.join(QStringLiteral("Reception"), kBootstrap);
        aId = a.deviceId;
        handOverDevice(folder, *a.device);
    }
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));

    const QByteArray output =
        runKilledAt(registry, kApprovalKillTest, QStringLiteral("approves"), folder, QStringLiteral("registry_v2_publish_device_envelope"));
    ASSERT_FALSE(output.contains("NOT_KILLED_AT_THE_STEP")) << output.toStdString();
    EXPECT_FALSE(output.contains("NOT_STOPPED")) << output.toStdString();
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_approve_enrollment")), 1);
    // The state the test is about: the approval reached the registry, but the key did not, so B is
    // neither waiting for approval nor authorized.
    EXPECT_EQ(registry.server.enrolledDevice(b.deviceId)->status, QStringLiteral("envelopePending"));

    // The program starts again: the same device, a fresh page.
    Installation a(registry, deviceStore(folder), takeOverDevice(folder));
    EXPECT_EQ(a.deviceId, aId);
    auto administration = std::make_shared<RegistryAdministrationServices>(a.admin);
    rosterPort = std::make_shared<const DeviceRosterPort>(DeviceRosterPort::forAdministration([administration] { return administration; }, true,
                                                                  [this](bool admin) { setAdmin(admin); },
                                                                  DeviceRosterPort::storeFor(*service)));
    setAdmin(true);
    openSettings();
    const QString card = QStringLiteral("settings-device-card-") + b.deviceId;
    waitUntil([&] { return shown(QStringLiteral("settings-device-deliver-key")) != nullptr; });
    ASSERT_TRUE(shown<ClinicalCard>(card));
    // The delivery button has to sit in B's own card. With the approve button gone as well, the
    // page shows that the approval stands and only its second half is left.
    EXPECT_TRUE(shown<ClinicalCard>(card)->isAncestorOf(shown(QStringLiteral("settings-device-deliver-key"))));
    EXPECT_EQ(shown(QStringLiteral("settings-device-approve")), nullptr);
    const qsizetype before = snackbarsShown();
    press(QStringLiteral("settings-device-deliver-key"));
    EXPECT_EQ(nextSnackbar(before), QStringLiteral("Clinic key delivered. The device can finish setup now."));
    EXPECT_EQ(registry.server.enrolledDevice(b.deviceId)->status, QStringLiteral("authorized"));
    // Still one approval after the delivery: the interrupted work is completed, not done again.
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_approve_enrollment")), 1);
    EXPECT_TRUE(b.setup.refreshAuthorizedSession().isAuthorized());
    EXPECT_EQ(b.clinicKey(1).commitment(), a.clinicKey(1).commitment());
    // The third comparison ties the key to the registry. A and B could agree on a key that the
    // registry does not know as the clinic's, and the first comparison alone would not reveal it.
    EXPECT_EQ(b.clinicKey(1).commitment(), registry.server.clinicCommitment(kClinic));
    app = nullptr;
    window.reset();
    QCoreApplication::processEvents();
    QThreadPool::globalInstance()->waitForDone();
}

// The first administrator killed between the first epoch's preparation and its activation: the
// preparation was kept, and the next start (the gate's session refresh) activates epoch 1 with it.
TEST_F(SettingsScreenTest, AFirstEpochKilledBeforeItsActivationIsFinishedAtTheNextStart)
{
    using namespace registrytest;
    if (TestChildProcess::role() == QStringLiteral("bootstraps")) {
        const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
        Registry registry;
        pointAtParentRegistry(registry, folder);
        Installation a(registry, deviceStore(folder), takeOverDevice(folder));
        // Joining as the first administrator prepares the first epoch and then activates it. The
        // parent ends the process at the activation call, so the line printed next appears only
        // when that failed.
        a.join(QStringLiteral("Reception"), kBootstrap);
        std::printf("NOT_STOPPED\n");
        std::fflush(stdout);
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    Registry registry;
    const QString folder = dir.path() + QStringLiteral("/device-a");
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        // The keys are made before any process uses them and then written to the folder. The child
        // and the later installation both load them from there and are therefore the same device
        // to the registry.
        WindowsLikeDevice keys;
        (void)keys.ensureKeyBundle();
        handOverDevice(folder, keys);
    }
    const QByteArray output = runKilledAt(registry, kFirstEpochKillTest, QStringLiteral("bootstraps"), folder,
                                          QStringLiteral("registry_v2_activate_first_epoch"));
    ASSERT_FALSE(output.contains("NOT_KILLED_AT_THE_STEP")) << output.toStdString();
    EXPECT_FALSE(output.contains("NOT_STOPPED")) << output.toStdString();
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 0);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_prepare_first_epoch")), 1);
    // Kept as a copy of the call for the comparison at the end; by then a further preparation may
    // have become the last one.
    const std::optional<FakeRegistryServer::RpcCall> prepared = registry.server.lastCall(QStringLiteral("registry_v2_prepare_first_epoch"));
    ASSERT_TRUE(prepared);

    // The next start: the same installation; its session refresh finishes the kept preparation.
    Installation a(registry, deviceStore(folder), takeOverDevice(folder));
    ASSERT_FALSE(a.deviceId.isEmpty());
    EXPECT_TRUE(a.atRegistry()->isAdmin);
    // The restarted device still has its preparation, and the registry already counts it as
    // administrator, yet the clinic is at epoch 0. The refresh below has to close that gap without
    // anybody's help.
    EXPECT_TRUE(a.admin.firstEpoch->hasKeptPreparation());
    EXPECT_TRUE(a.setup.refreshAuthorizedSession().isAuthorized());
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 1);
    EXPECT_FALSE(a.admin.firstEpoch->hasKeptPreparation());
    // Whether or not the restart sends the preparation again, the last such request must carry the
    // first one's idempotency key. A new key would make it a second preparation, with a key of its
    // own that need not match what was kept.
    EXPECT_EQ(registry.server.lastCall(QStringLiteral("registry_v2_prepare_first_epoch"))
                  ->body.value(QStringLiteral("p_request")).toObject().value(QStringLiteral("idempotency_key")),
              prepared->body.value(QStringLiteral("p_request")).toObject().value(QStringLiteral("idempotency_key")));
    EXPECT_EQ(a.clinicKey(1).commitment(), registry.server.clinicCommitment(kClinic));
}

// Three programs of one clinic against the registry stand-in, each with its own data folder,
// keyring and TPM (a software TPM of its own behind the program's device-key channel, its
// presence key guarded by the PIN the person types). The programs share this process: their
// pages are opened in turn, each over its own database and registry wiring.
#include "services/security/native_device_key_method_channel.h"
#include "services/security/platform_device_key_gateway.h"
#include "support/swtpm_simulator.h"
#include "windows_runner/device_keys/device_keys_rig.h"

namespace {

const QString kTpmPin = QStringLiteral("pin:2468");

// One program: its folder (database, keyring), its TPM and its registry installation.
struct Program {
    Program(registrytest::Registry& registry, const QString& base, std::unique_ptr<SwtpmSimulator> simulator)
        : folder(base), tpm(std::move(simulator)),
          rig(std::make_unique<devicekeys::DeviceKeysRig>(tessaro::security::TpmTarget::simulator(tpm->port())))
    {
        // The initialisers above depend on the order in which the members are declared: the rig
        // asks the simulator for its port, so tpm has to be filled before rig. The simulator
        // passed in must not be null; the fixture skips the test when one cannot be started.
        QDir().mkpath(folder);
        // The person's PIN: chosen when the presence key is made, typed at every confirmation.
        for (int i = 0; i < 16; ++i)
            rig->prompt->append(kTpmPin);
        auto channel = std::make_shared<NativeDeviceKeyMethodChannel>(rig->window.get());
        keys = std::make_shared<PlatformDeviceKeyGateway>(registrytest::crypto(), channel,
                                                          PointyCastleDeviceSignatureVerifier::instance());
        keyring = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/keyring.ini"));
        installation = std::make_unique<registrytest::Installation>(registry, keyring, keys);
    }
    // The number of times the PIN has been asked for so far, from the making of the key on. Tests
    // take differences, since the total includes the prompts of joining.
    int prompts() const { return int(rig->prompt->asked().size()); }

    QString folder;
    // Declared before the rig and so destroyed after it. The installation, declared last, goes
    // first; nothing is taken away from an object that still uses it.
    std::unique_ptr<SwtpmSimulator> tpm;
    std::unique_ptr<devicekeys::DeviceKeysRig> rig;
    std::shared_ptr<PlatformDeviceKeyGateway> keys;
    std::shared_ptr<SecureStorage> keyring;
    std::unique_ptr<registrytest::Installation> installation;
};

class SettingsThreeProgramsTest : public SettingsScreenTest {
protected:
    void SetUp() override
    {
        // The common part runs first, as the page and A's database come from it. Then one
        // simulator is started for each program; if one is not available, the skip ends SetUp, and
        // the body, which would use an empty pointer, is not run.
        SettingsScreenTest::SetUp();
        for (auto& simulator : simulators) {
            QString why;
            simulator = SwtpmSimulator::start(&why);
            if (!simulator)
                GTEST_SKIP() << "no software TPM: " << why.toStdString();
        }
    }
    void TearDown() override
    {
        // Closes the page before the common teardown does the same steps again. Repeating them is
        // harmless, because the pointers are already null by then.
        closePage();
        SettingsScreenTest::TearDown();
    }

    // The program's own clinic database in its folder, connected as the fixture's is.
    std::unique_ptr<LocalDbService> openProgramDatabase(const QString& folder)
    {
        // Its features outlive it (the fixture's, kept to the end of the test).
        LocalDbTestFeatures& features = *programFeatures.emplace_back(std::make_unique<LocalDbTestFeatures>());
        auto db = std::make_unique<LocalDbService>(
            TestFolderDatabase::dependencies(folder, std::make_shared<DatabaseFactory>(), clock), features.features());
        db->init();
        bindToTestClinic(*db, QStringLiteral("Dental chair 2"));
        return db;
    }

    // Opens the Settings page of a program over its database with its registry wiring.
    void openPage(registrytest::Installation& who, LocalDbService& db)
    {
        // The old page goes first, with its background work finished, because the port it used is
        // replaced below and the new page may run over another database.
        closePage();
        auto administration = std::make_shared<RegistryAdministrationServices>(who.admin);
        // The role is written to the database of the program whose page is open, not to the
        // fixture's through setAdmin. The lambda keeps this plain pointer, so the database must
        // outlive the port's use.
        LocalDbService* store = &db;
        rosterPort = std::make_shared<const DeviceRosterPort>(DeviceRosterPort::forAdministration(
            [administration] { return administration; }, true,
            [store](bool admin) { store->saveSetting(QStringLiteral("is_admin"), admin ? QStringLiteral("true") : QStringLiteral("false")); },
            DeviceRosterPort::storeFor(db)));
        db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        openSettings(true, &db);
    }
    void closePage()
    {
        app = nullptr;
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();
    }

    // Presses the control `name` inside the card of `deviceId`, once it is there and takes a press.
    void pressOnCard(const QString& deviceId, const QString& name)
    {
        QWidget* w = nullptr;
        // Searches inside one device's card, since B and C can both show a button of the same
        // name. press() would take the first visible one on the page and could approve the wrong
        // device.
        waitUntil([&] {
            auto* card = shown<ClinicalCard>(QStringLiteral("settings-device-card-") + deviceId);
            w = card ? card->findChild<QWidget*>(name) : nullptr;
            return w && w->isVisibleTo(window.get()) && w->isEnabled();
        });
        QMetaObject::invokeMethod(w, "activate");
    }

    // Started in SetUp and moved into the programs by the test. The entries are then null and each
    // simulator lives as long as its program.
    std::unique_ptr<SwtpmSimulator> simulators[3];
    std::vector<std::unique_ptr<LocalDbTestFeatures>> programFeatures;
};

}  // namespace

TEST_F(SettingsThreeProgramsTest, ApprovalPromotionRevocationAndRotationAcrossThreeProgramsWithTheirOwnTpms)
{
    using namespace registrytest;
    Registry registry;
    Program pa(registry, dir.path() + QStringLiteral("/program-a"), std::move(simulators[0]));
    Program pb(registry, dir.path() + QStringLiteral("/program-b"), std::move(simulators[1]));
    Program pc(registry, dir.path() + QStringLiteral("/program-c"), std::move(simulators[2]));
    Installation& a = *pa.installation;
    Installation& b = *pb.installation;
    Installation& c = *pc.installation;
    a.join(QStringLiteral("Reception"), kBootstrap);
    ASSERT_EQ(registry.server.clinicKeyEpoch(kClinic), 1);

    // B enrols and proves its keys: the proof carries its TPM presence key's signature after the PIN.
    const int bPrompts = pb.prompts();
    b.join(QStringLiteral("Dental chair 2"));
    EXPECT_GT(pb.prompts(), bPrompts);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("pending"));
    EXPECT_EQ(b.setup.refreshAuthorizedSession().status, QStringLiteral("pending"));
    c.join(QStringLiteral("Billing"));

    // A's program: Settings, Devices shows B asking to join; Approve asks for the PIN once.
    std::unique_ptr<LocalDbService> bDb = openProgramDatabase(pb.folder);
    openPage(a, *service);
    waitUntil([&] { return shown<ClinicalCard>(QStringLiteral("settings-device-card-") + b.deviceId) != nullptr; });
    EXPECT_EQ(shown<ClinicalCard>(QStringLiteral("settings-device-card-") + b.deviceId)->toneLineText(),
              QStringLiteral("Approval requested"));
    // The count is taken right before the action. The confirmation expected then is a single one,
    // for approval and key delivery together.
    int aPrompts = pa.prompts();
    qsizetype seen = snackbarsShown();
    pressOnCard(b.deviceId, QStringLiteral("settings-device-approve"));
    EXPECT_EQ(nextSnackbar(seen), QStringLiteral("Device approved."));
    EXPECT_EQ(pa.prompts(), aPrompts + 1);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("authorized"));

    // B is authorized, holds a lease of at most 300 s and adopted the key A holds.
    EXPECT_TRUE(b.setup.refreshAuthorizedSession().isAuthorized());
    const std::optional<TransportAuthorizationLease> lease = b.lifecycle->currentLease();
    ASSERT_TRUE(lease);
    EXPECT_LE(lease->expiresAt.micros() - lease->issuedAt.micros(), 300'000'000);
    EXPECT_EQ(b.clinicKey(1).commitment(), a.clinicKey(1).commitment());
    EXPECT_EQ(b.clinicKey(1).commitment(), registry.server.clinicCommitment(kClinic));

    // C is approved the same way.
    seen = snackbarsShown();
    pressOnCard(c.deviceId, QStringLiteral("settings-device-approve"));
    EXPECT_EQ(nextSnackbar(seen), QStringLiteral("Device approved."));
    EXPECT_TRUE(c.setup.refreshAuthorizedSession().isAuthorized());
    EXPECT_EQ(c.clinicKey(1).commitment(), a.clinicKey(1).commitment());

    // A promotes B.
    std::int64_t revision = registry.server.clinicRevision(kClinic);
    aPrompts = pa.prompts();
    pressOnCard(b.deviceId, QStringLiteral("settings-device-make-admin"));
    seen = snackbarsShown();
    press(QStringLiteral("settings-confirm-ok"));
    EXPECT_EQ(nextSnackbar(seen), QStringLiteral("Dental chair 2 is now an Admin."));
    EXPECT_EQ(pa.prompts(), aPrompts + 1);
    EXPECT_TRUE(b.atRegistry()->isAdmin);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision + 1);

    // B's program: its own page revokes C; the revision moves by one and one device fewer is authorized.
    openPage(b, *bDb);
    // Read after A's approvals and promotion, so the differences below belong to the revocation
    // alone.
    const RegistrySession bBefore = b.lifecycle->refresh();
    const int bConfirmations = pb.prompts();
    pressOnCard(c.deviceId, QStringLiteral("settings-device-revoke"));
    press(QStringLiteral("settings-confirm-ok"));
    // Asks the registry instead of waiting for a message, because the refusal of C has to be a
    // fact there and not just something the page says.
    waitUntil([&] { return c.atRegistry()->status == QStringLiteral("revoked"); });
    EXPECT_EQ(pb.prompts(), bConfirmations + 1);
    const RegistrySession bAfter = b.lifecycle->refresh();
    // Revoking raises the revision by one, so other devices can tell that their picture of the
    // clinic is out of date, and lowers the number of authorized devices by one, for example from
    // three to two.
    EXPECT_EQ(bAfter.authorizationRevision, bBefore.authorizationRevision + 1);
    EXPECT_EQ(bAfter.authorizedDeviceCount, bBefore.authorizedDeviceCount - 1);

    // A rotates the clinic key: two confirmations, and A and B hold epoch 2.
    openPage(a, *service);
    // Kept before the rotation, to show afterwards that the key itself is a different one and not
    // merely renumbered.
    const QByteArray firstCommitment = a.clinicKey(1).commitment();
    aPrompts = pa.prompts();
    press(QStringLiteral("settings-tile-rotate-clinic-key"));
    seen = snackbarsShown();
    press(QStringLiteral("settings-confirm-ok"));
    EXPECT_EQ(nextSnackbar(seen), QStringLiteral("Clinic key rotated to generation 2. Other devices pick it up "
                                                 "automatically the next time they sync."));
    EXPECT_EQ(pa.prompts(), aPrompts + 2);
    // Ends the page and its workers before the key stores are read directly, and while the
    // programs they use still exist.
    closePage();
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 2);
    const ActiveEpochKey two = a.epochKeys->requireActive(kClinic, 2);
    EXPECT_EQ(two.commitment(), registry.server.clinicCommitment(kClinic));
    EXPECT_NE(two.commitment(), firstCommitment);
    // B pressed nothing: an ordinary session refresh is enough to bring it to epoch 2, with the
    // same key A holds.
    EXPECT_EQ(b.setup.refreshAuthorizedSession().keyEpoch, 2);
    EXPECT_EQ(b.clinicKey(2).commitment(), two.commitment());

    // C is refused and holds no key of epoch 2.
    EXPECT_EQ(c.setup.refreshAuthorizedSession().status, QStringLiteral("revoked"));
    // Checks both the type and the message of the refusal, so that a call failing for some other
    // reason, such as a broken connection, does not pass for one.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { c.admin.devices->fetchOwnEnvelope(); }),
              QStringLiteral("registry_device_denied"));
    EXPECT_ANY_THROW(c.clinicKey(2));
    // Looked up in the local store as well as through the helper: C must not have obtained the new
    // key by any earlier step either.
    EXPECT_ANY_THROW(c.epochKeys->requireActive(kClinic, 2));
}

// The file tiles of "Backup and sync" run their actions over the page: while a check runs, the
// three file tiles and the attachment review wait and the backup tile says "Working"; all come
// back when it ends, and the check's answer is a dialog over the page.
TEST_F(SettingsScreenTest, WhileABackupCheckRunsTheFileTilesWait)
{
    setAdmin(true);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lets the held check go exactly once. The exchange guards against a second set_value, which
    // would throw. The destructor does it when an assertion leaves the test early; the check would
    // otherwise wait on, and TearDown's wait for the pool with it.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void operator()()
        {
            if (!std::exchange(done, true))
                p.set_value();
        }
        ~Release() { (*this)(); }
    } letGo{release};
    BackupScreensEnvironment backups;
    // Answers in place of the file chooser, so no dialog has to be operated. The path need not
    // exist, because isFullArchive and check are replaced too and no file is read.
    backups.pickBackupFile = [](QWidget*, const QString&) { return std::optional<QString>(QStringLiteral("/backups/clinic.hvbackup")); };
    backups.isFullArchive = [](const QString&) { return true; };
    // Holds the check until the test has looked at the waiting tiles. The report is filled only
    // after that, as it would be by a check that takes long.
    backups.check = [released](const QString&, bool, const QString&) {
        released.wait();
        ClinicBackupReport r;
        r.ok = true;
        r.fullArchive = true;
        r.mediaFileCount = 2;
        r.tableCounts = {{QStringLiteral("patients"), 3}};
        return r;
    };
    backupEnv = std::make_shared<const BackupScreensEnvironment>(backups);
    SettingsScreen* page = openSettings();
    ASSERT_TRUE(page);
    const QStringList waiting{QStringLiteral("settings-tile-backup-to-file"), QStringLiteral("settings-tile-check-backup"),
                              QStringLiteral("settings-tile-restore-backup"),
                              QStringLiteral("settings-tile-attachment-recovery")};
    press(QStringLiteral("settings-tile-check-backup"));
    ClinicalTextField* field = nullptr;
    waitUntil([&] { return (field = shown<ClinicalTextField>(QStringLiteral("backup-passphrase-field"))) != nullptr; });
    QTest::keyClicks(field->lineEditor(), QStringLiteral("monsoon clinic ledger 2024"));
    // Return in the passphrase field confirms the dialog, and with that the check begins. The busy
    // state is awaited next, since it starts some moments after the key.
    QTest::keyClick(field->lineEditor(), Qt::Key_Return);
    waitUntil([&] { return page->state().backupBusy; });
    QCoreApplication::processEvents();
    for (const QString& id : waiting) {
        ASSERT_TRUE(shown(id)) << id.toStdString();
        EXPECT_FALSE(shown(id)->isEnabled()) << id.toStdString();
    }
    // The chip is searched for inside the backup tile, though the check tile was the one pressed.
    // It must be gone again at the end, which the second look below confirms.
    auto* chip = shown(QStringLiteral("settings-tile-backup-to-file"))->findChild<ClinicalStatusChip*>();
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->label(), QStringLiteral("Working"));
    EXPECT_EQ(chip->tone(), ClinicalStatusTone::info);

    letGo();
    waitUntil([&] { return !page->state().backupBusy; });
    ClinicalButton* close = nullptr;
    waitUntil([&] { return (close = shown<ClinicalButton>(QStringLiteral("backup-result-close"))) != nullptr; });
    // The tiles must be usable again as soon as the work is over, even while the dialog with its
    // result is still open.
    for (const QString& id : waiting)
        EXPECT_TRUE(shown(id)->isEnabled()) << id.toStdString();
    EXPECT_FALSE(shown(QStringLiteral("settings-tile-backup-to-file"))->findChild<ClinicalStatusChip*>());
    close->activate();
    waitUntil([&] { return !shown(QStringLiteral("backup-result-close")); });
    backupEnv.reset();
}
