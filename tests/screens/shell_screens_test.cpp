#include "screens/auth_wrapper.h"
#include "runtime/debug_log.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "screens/clinic_sign_in_gate.h"
#include "screens/floating_widget_screen.h"
#include "screens/home_screen.h"
#include "screens/meltaris_app.h"
#include "screens/dental/dental_contribution_scope_node.h"
#include "services/dental/dental_module_contributions.h"
#include "runtime/state_error.h"
#include "widgets/clinical/clinical_snackbar.h"
#include <thread>
#include "services/access_gate/access_gate_environment.h"
#include "screens/access_action.h"
#include "screens/clinic_users_screen.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/home/home_dashboard_data.h"
#include "services/home/local_db_home_visit_figures.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "utils/clinic_date_time.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_settings_store.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "runtime/format_error.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/reduced_motion_setting.h"
#include "theme/tier_scope.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "services/home/manual_sync_run.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_text_field.h"
#include "support/manual_retry_timer.h"
#include "support/settable_clock.h"
#include "support/test_clinic_database.h"
#include "support/wait_until.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMap>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>
#include <future>
#include "widgets/clinical/clinical_status_chip.h"
#include <gtest/gtest.h>
#include <mutex>

namespace {

const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);

// A device in memory; its registry answers what the test scripts.
struct MemoryDevice final : AccessGateEnvironment {
    std::mutex mutex;
    QMap<QString, QString> settings{{QStringLiteral("clinic_group_id"), QStringLiteral("g")},
                                    {QStringLiteral("clinic_code"), QStringLiteral("c")},
                                    {QStringLiteral("registry_clinic_id"), QStringLiteral("11111111-1111-4111-8111-111111111111")},
                                    {QStringLiteral("registry_device_id"), QStringLiteral("d")}};
    std::function<RegistrySession()> registry;
    std::shared_future<void> databaseGate;  // when set, opening the database waits for it
    int passes = 0;

    void openDatabase() override
    {
        std::shared_future<void> gate;
        {
            std::lock_guard lock(mutex);
            ++passes;
            gate = databaseGate;
        }
        if (gate.valid())
            gate.wait();
    }
    bool registryConfigured() override { return true; }
    std::optional<QString> getSetting(const QString& key) override
    {
        std::lock_guard lock(mutex);
        if (!settings.contains(key))
            return std::nullopt;
        return settings.value(key);
    }
    void saveSetting(const QString& key, const QString& value) override
    {
        std::lock_guard lock(mutex);
        settings.insert(key, value);
    }
    bool storedAuthorization() override { return getSetting(QStringLiteral("is_authorized")) == QStringLiteral("true"); }
    void setAuthorized(bool a) override { saveSetting(QStringLiteral("is_authorized"), a ? "true" : "false"); }
    void setAdmin(bool a) override { saveSetting(QStringLiteral("is_admin"), a ? "true" : "false"); }
    void restoreRegistrySignIn() override {}
    RegistrySession refreshAuthorizedSession() override { return registry(); }
    bool bindTenantNamespace(const RegistrySession&) override { return true; }
    void upsertOwnDevice(const QString&, const QString&, const QString&, bool) override {}
    void pingDeviceActive(const QString&) override {}
    std::optional<AccessGatePendingMove> pendingMove;
    std::optional<AccessGatePendingMove> pendingDriveRebind() override
    {
        std::lock_guard lock(mutex);
        return pendingMove;
    }
};

RegistrySession authorizedSession()
{
    RegistrySession s;
    s.clinicId = QStringLiteral("11111111-1111-4111-8111-111111111111");
    s.deviceId = QStringLiteral("d");
    s.status = QStringLiteral("authorized");
    return s;
}

struct GateFixture {
    std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>();
    SettableClock clock{kNow};
    std::atomic<int> starts{0};
    std::unique_ptr<AuthWrapper> gate;

    void open()
    {
        AuthWrapper::Options o;
        o.environment = device;
        o.clock = &clock;
        o.applier = [this](std::optional<ClinicOperatingMode> mode) {
            if (mode)
                ++starts;
        };
        o.buildHome = [] {
            auto* w = new QWidget;
            w->setObjectName(QStringLiteral("home"));
            return w;
        };
        o.buildSetup = [] {
            auto* w = new QWidget;
            w->setObjectName(QStringLiteral("setup"));
            return w;
        };
        gate = std::make_unique<AuthWrapper>(std::move(o));
    }
    void settle()
    {
        waitUntil([&] { return !gate->isValidationRunning(); });
    }
};

}  // namespace

TEST(AuthWrapper, ConfirmedDeviceShowsHomeAndArmsTheRevalidation)
{
    GateFixture f;
    f.device->registry = [] { return authorizedSession(); };
    f.open();
    EXPECT_EQ(f.gate->view(), AuthWrapper::View::loading);
    f.settle();
    EXPECT_EQ(f.gate->view(), AuthWrapper::View::home);
    EXPECT_TRUE(f.gate->isRevalidationArmed());
    EXPECT_EQ(f.starts.load(), 1);
}

TEST(AuthWrapper, RefusalShowsSetupAndUnreachableKeepsHome)
{
    GateFixture f;
    f.device->setAuthorized(true);
    f.device->registry = []() -> RegistrySession { throw RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")); };
    f.open();
    f.settle();
    EXPECT_EQ(f.gate->view(), AuthWrapper::View::setup);
    EXPECT_EQ(f.gate->passesRun(), 2);
    EXPECT_FALSE(f.gate->isRevalidationArmed());

    GateFixture g;
    g.device->setAuthorized(true);
    g.device->registry = []() -> RegistrySession { throw RegistryAuthorizationUnavailable(QStringLiteral("timeout")); };
    g.open();
    g.settle();
    EXPECT_EQ(g.gate->view(), AuthWrapper::View::home);
    EXPECT_EQ(g.gate->passesRun(), 1);
}

TEST(AuthWrapper, StallViewNamesTheStepAfterThirtySecondsAndRequestsFoldIntoOnePass)
{
    GateFixture f;
    f.device->registry = [] { return authorizedSession(); };
    std::promise<void> release;
    f.device->databaseGate = release.get_future().share();
    f.open();
    waitUntil([&] { return f.gate->pass().currentStep() == QStringLiteral("database"); });
    f.clock.set(kNow.plusSeconds(29));
    f.gate->checkStall();
    EXPECT_EQ(f.gate->view(), AuthWrapper::View::loading);
    f.clock.set(kNow.plusSeconds(30));
    f.gate->checkStall();
    ASSERT_EQ(f.gate->view(), AuthWrapper::View::stalled);
    auto* state = f.gate->content()->findChild<ClinicalStateView*>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(AuthWrapper::stallMessage(QStringLiteral("database")).count(QStringLiteral("\"database\"")), 1);
    // Three requests while the pass hangs give exactly one more pass.
    f.gate->requestAccessValidation();
    f.gate->requestAccessValidation();
    f.gate->requestAccessValidation();
    release.set_value();
    f.settle();
    EXPECT_EQ(f.gate->passesRun(), 2);
    EXPECT_EQ(f.gate->view(), AuthWrapper::View::home);  // the first result replaces the stall view
}

namespace {
RegistrySession googleAccountMismatch()
{
    throw RegistryAuthorizationDenied(AccessGatePass::kAccountMoved);
}

// The account notices open over `root`'s navigator, by title (a closed one has left the
// navigator's routes, even before it is deleted).
QStringList openNotices(QWidget* root)
{
    QStringList titles;
    for (ClinicalDialog* dialog : root->findChildren<ClinicalDialog*>())
        if (ClinicalNavigator::routeOf(dialog))
            titles.append(dialog->accessibleName());
    return titles;
}

// Presses the action of that label in the one open notice over `root`.
bool pressInNotice(QWidget* root, const QString& label)
{
    for (ClinicalDialog* dialog : root->findChildren<ClinicalDialog*>()) {
        if (!ClinicalNavigator::routeOf(dialog))
            continue;
        for (ClinicalButton* button : dialog->findChildren<ClinicalButton*>())
            if (button->label() == label) {
                button->click();
                return true;
            }
    }
    return false;
}

// Lets what is already under way end: posted calls, due zero-time timers and the pool's tasks,
// with what they post in turn.
void drainEvents()
{
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QThreadPool::globalInstance()->waitForDone();
    }
}

// A gate on a navigator, over which its account notice opens.
struct NoticeFixture {
    std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>();
    SettableClock clock{kNow};
    std::atomic<int> signIns{0};
    std::atomic<bool> signInOffTheUiThread{true};
    std::atomic<bool> signInFails{false};
    ClinicalNavigator navigator;
    QPointer<AuthWrapper> gate;

    NoticeFixture() { device->setAuthorized(true); }
    ~NoticeFixture()
    {
        delete gate;
        QThreadPool::globalInstance()->waitForDone();
    }
    void open()
    {
        AuthWrapper::Options o;
        o.environment = device;
        o.clock = &clock;
        QThread* ui = QThread::currentThread();
        o.signInAgain = [this, ui] {
            ++signIns;
            if (QThread::currentThread() == ui)
                signInOffTheUiThread = false;
            if (signInFails)
                throw StateError(QStringLiteral("registry_runtime_unavailable"));
        };
        gate = new AuthWrapper(std::move(o));
        navigator.push(gate);
    }
    void settle()
    {
        waitUntil([&] { return !gate->isValidationRunning(); });
    }
    // One more pass, after which nothing the gate started is still under way.
    void passAgain()
    {
        const int before = gate->passesRun();
        gate->requestAccessValidation();
        waitUntil([&] { return gate->passesRun() > before && !gate->isValidationRunning(); });
        drainEvents();
    }
    QStringList notices() { return openNotices(&navigator); }
};
}  // namespace

// A Google account mismatch first reported by a later pass, while home is already shown (the
// re-validation, a generation change, a resume), offers the account notice after that pass, once:
// passes while it is open stack nothing on it and, once answered, it does not come back. With a
// move pending and unexpired the notice is the unfinished move's instead.
TEST(AuthWrapper, AMismatchSeenWhileHomeIsShownOffersTheAccountNoticeOnce)
{
    struct Case {
        const char* name;
        std::optional<AccessGatePendingMove> move;
        QString title;
        QString answer;
    };
    const QString mismatch = QStringLiteral("Google account does not match this clinic");
    const std::vector<Case> cases{
        {"no move pending", std::nullopt, mismatch, QStringLiteral("Not now")},
        {"an expired move", AccessGatePendingMove{QStringLiteral("new@example.test"), kNow.plusSeconds(-1)}, mismatch,
         QStringLiteral("Not now")},
        {"a move pending", AccessGatePendingMove{QStringLiteral("new@example.test"), kNow.plusSeconds(600)},
         QStringLiteral("Account move not finished"), QStringLiteral("Got it")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeFixture f;
        f.device->pendingMove = c.move;
        f.device->registry = [] { return authorizedSession(); };
        f.open();
        f.settle();
        ASSERT_EQ(f.gate->view(), AuthWrapper::View::home);
        drainEvents();
        EXPECT_TRUE(f.notices().isEmpty()) << "a confirmed pass offers no notice";

        f.device->registry = googleAccountMismatch;
        const int before = f.gate->passesRun();
        f.gate->requestAccessValidation();
        waitUntil([&] { return f.gate->passesRun() > before && !f.notices().isEmpty(); });
        EXPECT_EQ(f.gate->view(), AuthWrapper::View::home) << "the stored standing keeps home";
        EXPECT_EQ(f.device->getSetting(AccessGatePass::kMovedSetting), QStringLiteral("1"));
        f.settle();
        drainEvents();
        EXPECT_EQ(f.notices(), QStringList{c.title});

        f.passAgain();
        EXPECT_EQ(f.notices(), QStringList{c.title}) << "passes while it is open stack nothing";
        ASSERT_TRUE(pressInNotice(&f.navigator, c.answer));
        EXPECT_TRUE(f.notices().isEmpty());
        f.passAgain();
        EXPECT_TRUE(f.notices().isEmpty()) << "answered, it does not come back";
        EXPECT_EQ(f.signIns.load(), 0);
    }
}

// "Sign in now" signs in again (out of the registry, then the interactive sign-in) off the UI
// thread and then checks the device again, also when that sign-in failed, which is logged with
// the failure's type. The notice is not offered again by that pass.
TEST(AuthWrapper, SignInNowSignsInAgainThenChecksTheDeviceAgain)
{
    // The debug log's lines while the test runs; the log is put back as it was found.
    struct Capture {
        std::mutex mutex;
        QStringList lines;
        bool wasEnabled = DebugLog::isEnabled();
        Capture()
        {
            DebugLog::setSink([this](const QString& line) {
                std::lock_guard lock(mutex);
                lines.append(line);
            });
            DebugLog::setEnabled(true);
        }
        ~Capture()
        {
            DebugLog::setEnabled(wasEnabled);
            DebugLog::setSink(nullptr);
        }
    } log;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the sign-in fails" : "the sign-in completes");
        {
            std::lock_guard lock(log.mutex);
            log.lines.clear();
        }
        NoticeFixture f;
        f.signInFails = fails;
        f.device->registry = googleAccountMismatch;
        f.open();
        waitUntil([&] { return !f.notices().isEmpty(); });
        f.settle();
        ASSERT_EQ(f.notices(), QStringList{QStringLiteral("Google account does not match this clinic")});
        const int before = f.gate->passesRun();
        ASSERT_TRUE(pressInNotice(&f.navigator, QStringLiteral("Sign in now")));
        waitUntil([&] { return f.gate->passesRun() > before && !f.gate->isValidationRunning(); });
        drainEvents();
        EXPECT_EQ(f.signIns.load(), 1);
        EXPECT_TRUE(f.signInOffTheUiThread.load());
        EXPECT_EQ(f.gate->passesRun(), before + 1);
        EXPECT_TRUE(f.notices().isEmpty());
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.lines.contains(QStringLiteral("AuthWrapper: reason=account_move_sign_in type=StateError")), fails)
            << log.lines.join(u'\n').toStdString();
    }
}

namespace {
// A widget's paints, written to a log that other threads write to as well.
class PaintsInOrder : public QObject {
public:
    PaintsInOrder(std::mutex& mutex, QStringList& log) : _mutex(mutex), _log(log) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The window's update request is its frame: the repaint of every widget in it.
        if (event->type() == QEvent::UpdateRequest) {
            std::lock_guard lock(_mutex);
            _log.append(QStringLiteral("paint"));
        }
        return false;
    }

private:
    std::mutex& _mutex;
    QStringList& _log;
};
}  // namespace

// Every confirmed pass, also one that keeps the mode, retries the attachment adoptions a crash
// left staged: after the frame the pass asked for has been drawn, off the UI thread, with nothing
// waiting for it and its failure going nowhere. A pass of no mode, a failed authorization and a
// confirmed pass whose mode changed again before its frame retry nothing.
TEST(MeltarisApp, AConfirmedPassRetriesTheStagedAdoptionsAfterItsFrame)
{
    std::mutex mutex;
    QStringList log;  // "paint" and "retry", as they happened
    bool offTheUiThread = true;
    std::atomic<bool> refuse{false};
    MeltarisApp::Callbacks callbacks;
    callbacks.applyRuntimeAuthorization = [&refuse](std::optional<ClinicOperatingMode>) {
        if (refuse)
            throw StateError(QStringLiteral("registry_runtime_unavailable"));
    };
    QThread* ui = QThread::currentThread();
    callbacks.retryMediaRecoveryAdoptionStaging = [&, ui] {
        {
            std::lock_guard lock(mutex);
            log.append(QStringLiteral("retry"));
            offTheUiThread = offTheUiThread && QThread::currentThread() != ui;
        }
        throw StateError(QStringLiteral("media_adoption_busy"));
    };
    MeltarisApp app(std::move(callbacks));
    // A new mode rebuilds the page, which asks for a frame.
    QObject::connect(&app, &MeltarisApp::modeChanged, &app, [&app] { app.update(); });
    PaintsInOrder paints(mutex, log);
    app.installEventFilter(&paints);
    app.resize(640, 480);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QCoreApplication::sendPostedEvents();
    {
        std::lock_guard lock(mutex);
        log.clear();
    }

    const auto retries = [&] {
        std::lock_guard lock(mutex);
        return int(log.count(QStringLiteral("retry")));
    };
    int retriesAtOutcome = -1;
    // One pass: its outcome, then what it posted (its frame, its retry), then the retry's end.
    const auto pass = [&](std::optional<ClinicOperatingMode> mode) {
        bool done = false;
        std::exception_ptr failure;
        qsizetype before = 0;
        {
            std::lock_guard lock(mutex);
            before = log.size();
        }
        app.applyAuthorization(mode, [&](std::exception_ptr f) {
            failure = f;
            retriesAtOutcome = retries();
            done = true;
        });
        waitUntil([&] { return done; });
        // The frame the pass asked for (a refused pass asks for none: the wait then ends empty).
        (void)QTest::qWaitFor([&] {
            std::lock_guard lock(mutex);
            return log.mid(before).contains(QStringLiteral("paint"));
        }, 5000);
        QCoreApplication::sendPostedEvents();
        QThreadPool::globalInstance()->waitForDone();
        return failure;
    };

    EXPECT_FALSE(pass(ClinicOperatingMode::registryGoverned));
    EXPECT_EQ(app.currentMode(), ClinicOperatingMode::registryGoverned);
    EXPECT_EQ(retriesAtOutcome, 0) << "the retry waits for the frame";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(log.count(QStringLiteral("retry")), 1);
        const qsizetype paint = log.indexOf(QStringLiteral("paint"));
        EXPECT_TRUE(paint >= 0 && paint < log.indexOf(QStringLiteral("retry"))) << log.join(u' ').toStdString();
        EXPECT_TRUE(offTheUiThread);
    }
    // The next confirmed pass keeps the mode and retries again.
    EXPECT_FALSE(pass(ClinicOperatingMode::registryGoverned));
    EXPECT_EQ(retries(), 2);

    // An unconfirmed pass and a failing authorization retry nothing.
    EXPECT_FALSE(pass(std::nullopt));
    EXPECT_FALSE(app.currentMode().has_value());
    refuse = true;
    EXPECT_TRUE(pass(ClinicOperatingMode::registryGoverned));
    EXPECT_FALSE(app.currentMode().has_value());
    refuse = false;
    EXPECT_EQ(retries(), 2);

    // A confirmed pass whose mode is gone again before its frame is drawn: the outcome of a
    // pass of no mode is already waiting when that frame's turn comes.
    bool later = false;
    app.applyAuthorization(ClinicOperatingMode::registryGoverned, [&](std::exception_ptr) {
        app.applyAuthorization(std::nullopt, [&](std::exception_ptr) { later = true; });
        QThreadPool::globalInstance()->waitForDone();
    });
    waitUntil([&] { return later; });
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    (void)QTest::qWaitFor([&] {
        std::lock_guard lock(mutex);
        return log.contains(QStringLiteral("paint"));
    }, 5000);
    QCoreApplication::sendPostedEvents();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(app.currentMode().has_value());
    EXPECT_EQ(retries(), 0);
}

// Every resume first asks the dental runtime to expire its writers and nudge its repair
// workers, whatever the mode; the registry refresh follows only while the clinic is governed.
// The contribution scopes sit above the navigator.
TEST(MeltarisApp, AResumeNudgesTheDentalRuntimeBeforeTheRegistryRefresh)
{
    std::mutex mutex;
    QStringList log;
    MeltarisApp::Callbacks callbacks;
    callbacks.applyRuntimeAuthorization = [](std::optional<ClinicOperatingMode>) {};
    callbacks.resumeDentalRuntime = [&] {
        std::lock_guard lock(mutex);
        log.append(QStringLiteral("dental"));
    };
    callbacks.refreshRegistryOnResume = [&] {
        std::lock_guard lock(mutex);
        log.append(QStringLiteral("refresh"));
    };
    MeltarisApp app(std::move(callbacks));
    EXPECT_NE(DentalContributionScopeNode::nearest(app.navigator(), DentalCoreModuleContribution::kSlot), nullptr);
    EXPECT_NE(DentalContributionScopeNode::nearest(app.navigator(), PatientExperienceRuntimeContribution::kSlot), nullptr);

    // A resume is the window coming back after a pause (on a desktop: the focus returning).
    app.handleApplicationState(Qt::ApplicationInactive);
    app.handleApplicationState(Qt::ApplicationActive);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(log, QStringList{QStringLiteral("dental")}) << "no confirmed mode: no refresh";
        log.clear();
    }
    bool done = false;
    app.applyAuthorization(ClinicOperatingMode::registryGoverned, [&](std::exception_ptr) { done = true; });
    waitUntil([&] { return done; });
    app.handleApplicationState(Qt::ApplicationInactive);
    app.handleApplicationState(Qt::ApplicationActive);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (QStringList{QStringLiteral("dental"), QStringLiteral("refresh")}));
}

namespace {
// A desktop reports Active and Inactive only: losing the focus is the pause that flushes Drive
// (whatever the mode, once however deep the pause goes), getting it back is the resume that
// refreshes the registry, and only while the device is confirmed. A pointer press counts as
// Drive activity only while the device is confirmed.
TEST(MeltarisApp, TheDesktopsFocusChangesAreThePauseAndTheResume)
{
    std::atomic<int> flushes{0};
    std::atomic<int> refreshes{0};
    std::atomic<int> activity{0};
    MeltarisApp::Callbacks callbacks;
    callbacks.applyRuntimeAuthorization = [](std::optional<ClinicOperatingMode>) {};
    callbacks.flushDrive = [&flushes] { ++flushes; };
    callbacks.refreshRegistryOnResume = [&refreshes] { ++refreshes; };
    callbacks.reportUserActivity = [&activity] { ++activity; };
    MeltarisApp app(std::move(callbacks));
    app.resize(640, 480);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    const auto settle = [] {
        QCoreApplication::sendPostedEvents();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    };
    const auto press = [&app] {
        QTest::mousePress(&app, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseRelease(&app, Qt::LeftButton, {}, QPoint(5, 5));
    };

    // No confirmation yet: a pause flushes, a resume refreshes nothing, a press is no activity.
    app.handleApplicationState(Qt::ApplicationInactive);
    app.handleApplicationState(Qt::ApplicationHidden);
    settle();
    EXPECT_EQ(flushes.load(), 1) << "Inactive then Hidden is one pause";
    app.handleApplicationState(Qt::ApplicationActive);
    settle();
    EXPECT_EQ(refreshes.load(), 0);
    press();
    EXPECT_EQ(activity.load(), 0);

    bool done = false;
    app.applyAuthorization(ClinicOperatingMode::registryGoverned, [&done](std::exception_ptr) { done = true; });
    waitUntil([&done] { return done; });
    settle();
    // Active while already active is no resume.
    app.handleApplicationState(Qt::ApplicationActive);
    settle();
    EXPECT_EQ(refreshes.load(), 0);
    app.handleApplicationState(Qt::ApplicationInactive);
    app.handleApplicationState(Qt::ApplicationActive);
    settle();
    EXPECT_EQ(flushes.load(), 2);
    EXPECT_EQ(refreshes.load(), 1);
    press();
    EXPECT_EQ(activity.load(), 1);
}

struct RosterFixture {
    QMap<QString, QString> settings;
    std::mutex mutex;
    SettableClock clock{kNow};
    ClinicUserStore store{backend(), clock};
    ClinicUserStore::Backend backend()
    {
        ClinicUserStore::Backend b;
        b.getSetting = [this](const QString& k) -> std::optional<QString> {
            std::lock_guard lock(mutex);
            if (!settings.contains(k))
                return std::nullopt;
            return settings.value(k);
        };
        b.saveSetting = [this](const QString& k, const QString& v) {
            std::lock_guard lock(mutex);
            settings.insert(k, v);
        };
        b.accessLog = std::make_shared<NoClinicAccessLog>();
        return b;
    }
};
}  // namespace

TEST(ClinicSignInGate, OpensStraightWithoutPinsAndAsksOnceSomebodyHasOne)
{
    RosterFixture r;
    auto* child = new QWidget;
    ClinicSignInGate gate(child, &r.store);
    waitUntil([&] { return gate.view() != ClinicSignInGate::View::loading; });
    EXPECT_EQ(gate.view(), ClinicSignInGate::View::child);

    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    (void)r.store.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1111"), ClinicRole::assistant);
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::signIn && gate.eligibleUsers().size() == 2; });
    EXPECT_EQ(gate.selectedUser(), doctor->id);

    // A wrong PIN: the message, an empty field, the same user still selected.
    gate.pinField()->setText(QStringLiteral("0000"));
    gate.signIn();
    waitUntil([&] { return !gate.isBusy(); });
    EXPECT_EQ(gate.error(), ClinicSignInGate::wrongPin());
    EXPECT_TRUE(gate.pinField()->text().isEmpty());
    EXPECT_EQ(gate.selectedUser(), doctor->id);

    gate.pinField()->setText(QStringLiteral("4821"));
    gate.signIn();
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::child; });
    r.store.signOut();
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::signIn; });
}

namespace {
// The device's access log in memory, newest first.
struct MemoryAccessLog final : ClinicAccessLog {
    std::mutex mutex;
    QList<AccessLogEntry> rows;
    void append(const QString& action, const QString& entityId, const QString& entityType, const QString&,
                const QString& userName) override
    {
        std::lock_guard lock(mutex);
        rows.prepend(AccessLogEntry{userName, action, entityType, entityId, kNow});
    }
    QList<AccessLogEntry> recent(int limit) override
    {
        std::lock_guard lock(mutex);
        return rows.mid(0, limit);
    }
};
}  // namespace

// The users screen, opened as its route opens it (no log of its own), shows what the store
// recorded: a staff sign-in through the gate is on it.
TEST(ClinicUsersScreen, ShowsTheStaffSignInThatTheGateRecorded)
{
    RosterFixture r;
    auto log = std::make_shared<MemoryAccessLog>();
    ClinicUserStore::Backend b = r.backend();
    b.accessLog = log;
    r.store.configure(b);
    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    ASSERT_TRUE(doctor);
    ClinicSignInGate gate(new QWidget, &r.store);
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::signIn; });
    gate.pinField()->setText(QStringLiteral("4821"));
    gate.signIn();
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::child; });

    ClinicUsersScreen screen(&r.store, nullptr);
    waitUntil([&] { return !screen.isLoading(); });
    ASSERT_FALSE(screen.entries().isEmpty());
    EXPECT_EQ(screen.entries().first().action, QStringLiteral("sign_in"));
    EXPECT_EQ(screen.entries().first().userName, QStringLiteral("Asha"));
    EXPECT_EQ(AccessAction::describe(screen.entries().first().action), QStringLiteral("Signed in"));

    // A short log is not stretched to fill its box: each entry keeps the height of its lines.
    screen.resize(1280, 720);
    screen.show();
    for (int i = 0; i < 6; ++i)
        QApplication::processEvents();
    const QList<ClinicalCard*> cards = screen.findChildren<ClinicalCard*>(QStringLiteral("clinic-access-entry"));
    ASSERT_FALSE(cards.isEmpty());
    for (ClinicalCard* card : cards) {
        const int natural = card->hasHeightForWidth() ? card->heightForWidth(card->width()) : card->sizeHint().height();
        EXPECT_LE(card->height(), natural + 1);
        // Between the entries the page's ground shows, not a filled box (white in the dark palette).
        for (QWidget* w = card->parentWidget(); w && w != &screen; w = w->parentWidget())
            EXPECT_FALSE(w->autoFillBackground()) << w->metaObject()->className();
    }
    r.store.signOut();
}

// A log line names the patient by the chart number staff know, and anything else by its kind
// alone: an internal id (a visit's, a user's) never ends a line.
TEST(ClinicUsersScreen, ALogLineNamesAPatientByNumberAndNeverShowsAnInternalId)
{
    const Instant at = Instant::fromUtc(2028, 3, 14, 4, 30, 0);
    struct Case {
        const char* type;
        const char* id;
        const char* ends;
    } cases[] = {
        {"patient", "P1-whtfgchg", " · patient P1-WHTFGCHG"},
        {"patient_record_export", "P12", " · patient P12"},
        {"appointment", "4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e01", " · appointment"},
        {"clinic_user", "8b9c0d1e-2f3a-4b5c-6d7e-8f9a0b1c2d3e", " · clinic user"},
        {"", "", "AM"},
    };
    for (const Case& c : cases) {
        const QString line = ClinicUsersScreen::entryLine(
            {QStringLiteral("Asha"), QStringLiteral("open_record"), QString::fromUtf8(c.type), QString::fromUtf8(c.id), at});
        EXPECT_TRUE(line.startsWith(QStringLiteral("Asha · 14 Mar 2028, "))) << line.toStdString();
        EXPECT_TRUE(line.endsWith(QString::fromUtf8(c.ends))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("-0a1b-")) || line.contains(QStringLiteral("-2f3a-"))) << line.toStdString();
    }
}

// "Add somebody" says what each role may do before the choice between them is made.
TEST(ClinicUsersScreen, AddingSomebodySaysWhatADoctorAndAnAssistantMayDo)
{
    RosterFixture r;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    auto* screen = new ClinicUsersScreen(&r.store, nullptr);
    nav->push(screen);
    window.resize(1280, 720);
    window.show();
    waitUntil([&] { return !screen->isLoading(); });
    screen->edit(std::nullopt);
    waitUntil([&] { return nav->topRoute() != screen; });
    QStringList texts;
    for (auto* label : nav->topRoute()->findChildren<ClinicalTextLabel*>())
        if (label->isVisibleTo(nav->topRoute()))
            texts.append(label->text());
    const QString shown = texts.join(u'\n');
    EXPECT_TRUE(shown.contains(QStringLiteral("A Doctor may do everything on this device"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("An Assistant may register and edit patients"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("cannot delete a patient record, export records, see the clinic's totals")));
}

// The page follows who is signed in: setting the first PIN asks who is using the device, and
// the doctor who then signs in may change the list on the page already open, without leaving it.
TEST(ClinicUsersScreen, TheOpenPageFollowsASignIn)
{
    RosterFixture r;
    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    ASSERT_TRUE(doctor);
    ClinicUsersScreen screen(&r.store, nullptr);
    screen.resize(1280, 720);
    screen.show();
    waitUntil([&] { return !screen.isLoading(); });
    const auto addEnabled = [&] {
        auto* add = screen.findChild<ClinicalButton*>(QStringLiteral("clinic-users-add"));
        return add && add->isActionEnabled();
    };
    EXPECT_FALSE(addEnabled()) << "nobody signed in on a device that asks";
    ASSERT_TRUE(r.store.signIn(doctor->id, QStringLiteral("4821")));
    waitUntil([&] { return addEnabled(); });
    EXPECT_TRUE(addEnabled());
    EXPECT_EQ(screen.findChild<ClinicalTextLabel*>(QStringLiteral("clinic-users-reason")), nullptr);
    r.store.signOut();
    waitUntil([&] { return !addEnabled(); });
    EXPECT_FALSE(addEnabled());
}

// An assistant may read the list, not change it: the page's controls are disabled with the
// reason, and the store refuses a change made around the page.
TEST(ClinicUsersScreen, AnAssistantSeesWhyTheListIsNotHersToChange)
{
    RosterFixture r;
    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    const auto assistant = r.store.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1357"), ClinicRole::assistant);
    ASSERT_TRUE(doctor && assistant);
    ASSERT_TRUE(r.store.signIn(assistant->id, QStringLiteral("1357")));
    {
        ClinicUsersScreen screen(&r.store, nullptr);
        screen.resize(1280, 720);
        screen.show();
        waitUntil([&] { return !screen.isLoading(); });
        auto* add = screen.findChild<ClinicalButton*>(QStringLiteral("clinic-users-add"));
        ASSERT_NE(add, nullptr);
        EXPECT_FALSE(add->isActionEnabled());
        auto* reason = screen.findChild<ClinicalTextLabel*>(QStringLiteral("clinic-users-reason"));
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->text(), QStringLiteral("Only a doctor can change who uses this device."));
        for (auto* card : screen.findChildren<ClinicalCard*>(QStringLiteral("clinic-user-card")))
            for (auto* button : card->findChildren<ClinicalButton*>())
                EXPECT_FALSE(button->isActionEnabled());
    }
    EXPECT_FALSE(r.store.save(std::nullopt, QStringLiteral("Sunita"), std::nullopt, ClinicRole::doctor));
    EXPECT_FALSE(r.store.save(assistant->id, QStringLiteral("Ravi"), std::nullopt, ClinicRole::doctor));
    EXPECT_FALSE(r.store.deactivate(doctor->id));
    EXPECT_EQ(r.store.list().size(), 2);
    EXPECT_EQ(r.store.list()[1].role, ClinicRole::assistant);

    r.store.signOut();
    ASSERT_TRUE(r.store.signIn(doctor->id, QStringLiteral("4821")));
    ClinicUsersScreen screen(&r.store, nullptr);
    screen.show();
    waitUntil([&] { return !screen.isLoading(); });
    EXPECT_TRUE(screen.findChild<ClinicalButton*>(QStringLiteral("clinic-users-add"))->isActionEnabled());
    EXPECT_EQ(screen.findChild<ClinicalTextLabel*>(QStringLiteral("clinic-users-reason")), nullptr);
    EXPECT_TRUE(r.store.save(std::nullopt, QStringLiteral("Sunita"), std::nullopt, ClinicRole::assistant));
    r.store.signOut();
}

TEST(ClinicSignInGate, UnreadableRosterKeepsTheClinicHiddenAndRetries)
{
    RosterFixture r;
    r.settings.insert(ClinicUserStore::kSettingKey, QStringLiteral("[{\"id\":\"a\"}]"));
    ClinicSignInGate gate(new QWidget, &r.store);
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::failed; });
    r.settings.insert(ClinicUserStore::kSettingKey, QString());
    gate.load();
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::child; });
}

TEST(ClinicSignInGate, TooManyWrongPinsSayHowLongToWait)
{
    RosterFixture r;
    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    for (int i = 0; i < ClinicPinAttempts::kFreeAttempts; ++i)
        (void)r.store.signIn(doctor->id, QStringLiteral("0000"));
    ClinicSignInGate gate(new QWidget, &r.store);
    waitUntil([&] { return gate.view() == ClinicSignInGate::View::signIn; });
    gate.pinField()->setText(QStringLiteral("4821"));
    gate.signIn();
    waitUntil([&] { return !gate.isBusy(); });
    EXPECT_EQ(gate.error(), QStringLiteral("Too many wrong PINs. Try again in 30 seconds."));
}

TEST(HomeScreen, RegistrationCardAtTheEdges)
{
    struct Case {
        std::optional<int> days;
        const char* chip;  // nullptr: no card
        ClinicalStatusTone tone;
    };
    const Case cases[] = {
        {std::nullopt, nullptr, ClinicalStatusTone::neutral},
        {61, nullptr, ClinicalStatusTone::neutral},
        {60, "60 days remaining", ClinicalStatusTone::warning},
        {15, "15 days remaining", ClinicalStatusTone::warning},
        {14, "14 days remaining", ClinicalStatusTone::danger},
        {1, "1 day remaining", ClinicalStatusTone::danger},
        {0, "Ends today", ClinicalStatusTone::danger},
        {-3, "Expired", ClinicalStatusTone::danger},
    };
    for (const Case& c : cases) {
        const auto chip = HomeScreen::registrationChip(c.days, false);
        if (!c.chip) {
            EXPECT_FALSE(chip) << c.days.value_or(999);
            continue;
        }
        ASSERT_TRUE(chip) << *c.days;
        EXPECT_EQ(chip->text, QString::fromLatin1(c.chip));
        EXPECT_EQ(chip->tone, c.tone) << *c.days;
    }
    EXPECT_EQ(HomeScreen::registrationChip(5, true)->text, QStringLiteral("Could not be read"));
}

TEST(HomeScreen, AccessAndStoreRoomTexts)
{
    EXPECT_EQ(HomeScreen::accessChip(false, 0, false).text, QStringLiteral("Team access"));
    EXPECT_EQ(HomeScreen::accessChip(true, 1, false).body, QStringLiteral("1 device request waiting for review."));
    EXPECT_EQ(HomeScreen::accessChip(true, 3, false).body, QStringLiteral("3 device requests waiting for review."));
    const auto unread = HomeScreen::accessChip(true, 3, true);
    EXPECT_EQ(unread.text, QStringLiteral("Requests not checked"));
    EXPECT_EQ(unread.tone, ClinicalStatusTone::warning);
    EXPECT_FALSE(HomeScreen::storeRoomChip(0, 0));
    EXPECT_EQ(HomeScreen::storeRoomChip(0, 1)->text, QStringLiteral("1 item running low"));
    EXPECT_EQ(HomeScreen::storeRoomChip(0, 1)->body,
              QStringLiteral("At or below the reorder level you set. Order before the shelf runs out mid-clinic."));
    EXPECT_EQ(HomeScreen::storeRoomChip(2, 0)->text, QStringLiteral("2 batches dating out"));
    EXPECT_EQ(HomeScreen::storeRoomChip(2, 1)->text, QStringLiteral("1 item running low"));
    EXPECT_EQ(HomeScreen::heroLabel(1), QStringLiteral("1 appointments today. Open the day list."));
}

namespace {
// This device's administrator standing, kept in a clinic database the dashboard's data answers
// from. Declared before the dashboard, so that it outlives the dashboard's reads.
struct AdminStanding {
    TestClinicDatabase clinic;
    ~AdminStanding()
    {
        // A read of the standing still running on the pool ends before the database goes.
        QThreadPool::globalInstance()->waitForDone();
    }
    // Saving the setting also tells open screens that the standing changed.
    void set(bool admin)
    {
        clinic.db().saveSetting(QStringLiteral("is_admin"), admin ? QStringLiteral("true") : QStringLiteral("false"));
    }
};

struct FakeHomeData final : HomeDashboardData {
    std::atomic<int> pendingReads{0};
    std::optional<int> days;
    EmptyHomeVisitFigures empty;
    // The standing of the database the composition gives the dashboard (none: no administrator).
    LocalDbService* standing = nullptr;
    bool isCurrentUserAdmin() override { return standing && standing->isAdmin(); }
    int pendingAccessRequests() override
    {
        ++pendingReads;
        return 1;
    }
    std::atomic<HomeBackupState> backup{HomeBackupState::upToDate};
    HomeBackupState loadHomeBackupState() override { return backup; }
    std::atomic<bool> named{false};
    QString clinicName() override { return named ? QStringLiteral("Iyer Family Clinic") : QString(); }
    QString deviceName() override { return QString(); }
    std::optional<int> registrationDaysRemaining() override { return days; }
    bool hasSeenTutorial() override { return true; }
    void markTutorialSeen() override {}
    void logOut() override {}
    HomeVisitFigures& figures() override { return stock ? static_cast<HomeVisitFigures&>(*stock) : empty; }
    struct StockFigures final : HomeVisitFigures {
        std::atomic<int> expiring{0};
        std::atomic<int> low{0};
        int todaysAppointmentCount() override { return 0; }
        std::pair<int, int> stockAlerts() override { return {expiring.load(), low.load()}; }
        QList<JsonObject> pendingWidgetRecalls() override { return {}; }
    };
    std::shared_ptr<StockFigures> stock;
};

// Waits until the dashboard shows an administrator with the fake's one pending request, and no
// count is still being read. A count that was being read when the standing changed may have been
// read as a non-administrator's, and a count asked for while one is read returns at once: it is
// asked again until it lands.
bool waitForAdministratorCount(HomeScreen& home)
{
    waitUntil([&] {
        if (home.isAdmin() && home.pendingRequests() == 1)
            return true;
        if (home.isAdmin())
            home.loadPendingAccessCount();
        return false;
    });
    // A count started with the administrator's answer may still be on the pool: its answer lands
    // here, so that the caller's reads start from a settled dashboard.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    return home.isAdmin() && home.pendingRequests() == 1;
}
}  // namespace

TEST(HomeScreen, DefaultsModulesAndTheAccessTimer)
{
    AdminStanding standing;
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    data->days = 14;
    bool top = false;
    HomeScreen::Options o;
    o.data = data;
    o.bus = standing.clinic.db().eventBus();
    o.isForegroundAndTop = [&] { return top; };
    HomeScreen home(o);
    home.resize(1280, 720);
    home.show();
    waitUntil([&] { return home.backupState() == HomeBackupState::upToDate && home.registrationDays() == 14; });
    EXPECT_EQ(home.clinicTitle(), QStringLiteral("Clinic Dashboard"));
    EXPECT_EQ(home.deviceName(), QStringLiteral("Admin"));
    EXPECT_EQ(home.moduleTitles().size(), 4);  // not an administrator
    EXPECT_TRUE(home.timersActive());
    // The 15 s step loads nothing while another screen is above the dashboard.
    standing.set(true);
    ASSERT_TRUE(waitForAdministratorCount(home));
    const int before = data->pendingReads;
    home.accessRequestTick();
    QApplication::processEvents();
    EXPECT_EQ(data->pendingReads.load(), before);
    top = true;
    home.accessRequestTick();
    waitUntil([&] { return data->pendingReads.load() > before; });
}

// The update service's start-up hook runs once, 5 s after the dashboard opens, if the dashboard
// is still there: also under a page opened above it; a dashboard that goes first takes its shot
// with it.
TEST(HomeScreen, TheUpdateHookRunsOnceFiveSecondsAfterOpeningIfStillShown)
{
    EXPECT_EQ(HomeScreen::Options().updateHookMs, 5'000);
    auto data = std::make_shared<FakeHomeData>();
    int hooks = 0;
    const auto options = [&](std::shared_ptr<ManualShot> shot) {
        HomeScreen::Options o;
        o.data = data;
        o.isForegroundAndTop = [] { return false; };
        o.updateHookTimer = [shot] { return std::make_unique<ManualTimer>(shot); };
        o.updateHook = [&hooks] { ++hooks; };
        return o;
    };
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "under another page" : "on top");
        hooks = 0;
        auto shot = std::make_shared<ManualShot>();
        ClinicalNavigator nav;
        auto* home = new HomeScreen(options(shot));
        nav.push(home);
        nav.resize(1280, 720);
        nav.show();
        ASSERT_EQ(shot->delay, std::chrono::milliseconds(5'000));
        ASSERT_TRUE(shot->fire);
        waitUntil([&] { return home->backupState() == HomeBackupState::upToDate; });
        EXPECT_EQ(hooks, 0) << "not before the shot";
        if (covered)
            nav.push(new QWidget);
        const std::function<void()> fire = shot->fire;
        *shot = ManualShot();
        fire();
        QApplication::processEvents();
        EXPECT_EQ(hooks, 1);
        EXPECT_FALSE(shot->fire) << "one shot, not armed again";
        home->refreshHome();
        QApplication::processEvents();
        EXPECT_FALSE(shot->fire) << "a refresh does not arm it again";
        EXPECT_EQ(hooks, 1);
    }
    hooks = 0;
    auto shot = std::make_shared<ManualShot>();
    std::function<void()> late;
    {
        HomeScreen home(options(shot));
        home.show();
        ASSERT_TRUE(shot->fire);
        late = shot->fire;
    }
    EXPECT_FALSE(shot->fire) << "the dashboard's shot is stopped when it goes";
    EXPECT_FALSE(shot->delay);
    late();  // a shot already on its way when the dashboard went
    EXPECT_EQ(hooks, 0);
}

// Saving the doctor profile, here or on another device, renames the clinic on a dashboard that is
// already open; a change of this device's administrator standing shows there without a refresh.
TEST(HomeScreen, ASavedDoctorProfileAndAChangedStandingShowOnTheOpenDashboard)
{
    AdminStanding standing;
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    HomeScreen::Options o;
    o.data = data;
    o.bus = standing.clinic.db().eventBus();
    o.isForegroundAndTop = [] { return false; };
    HomeScreen home(o);
    home.resize(1280, 720);
    home.show();
    waitUntil([&] { return home.backupState() == HomeBackupState::upToDate; });
    ASSERT_EQ(home.clinicTitle(), QStringLiteral("Clinic Dashboard"));

    data->named = true;
    standing.clinic.db().eventBus()->emit(QStringLiteral("shared_setting_updated"),
                                          JsonObject{{QStringLiteral("key"), JsonValue(QStringLiteral("doctor_profile"))}});
    waitUntil([&] { return home.clinicTitle() == QStringLiteral("Iyer Family Clinic"); });

    // The standing is the database service's, through the dashboard's data.
    ASSERT_FALSE(home.isAdmin());
    standing.set(true);
    EXPECT_TRUE(waitUntil([&] { return home.isAdmin(); }));
    EXPECT_EQ(home.moduleTitles().size(), 6);
    standing.set(false);
    EXPECT_TRUE(waitUntil([&] { return !home.isAdmin(); }));
    // A check made while a change of the standing is under way shows no administrator work.
    standing.set(true);
    ASSERT_TRUE(waitUntil([&] { return home.isAdmin(); }));
    standing.clinic.db().beginAdministratorChange();
    standing.clinic.db().eventBus()->emit(LocalDbSettingsStore::kAdminStandingChangedEvent);
    EXPECT_TRUE(waitUntil([&] { return !home.isAdmin(); }));
    standing.clinic.db().endAdministratorChange();
    standing.clinic.db().eventBus()->emit(LocalDbSettingsStore::kAdminStandingChangedEvent);
    EXPECT_TRUE(waitUntil([&] { return home.isAdmin(); }));
}

// The dashboard follows who is signed in: the header names them, and an assistant finds neither
// the doctor profile's tile nor the device's access card; a doctor signing in gets both back.
TEST(HomeScreen, FollowsWhoIsSignedIn)
{
    AdminStanding standing;
    standing.set(true);
    RosterFixture r;
    // The shared roster goes back to no backend however the test ends.
    struct SharedRosterReset {
        ~SharedRosterReset()
        {
            ClinicUserStore::shared().resetForTests();
            ClinicUserStore::shared().configure({});
        }
    } sharedRosterReset;
    ClinicUserStore::shared().configure(r.backend());
    ClinicUserStore& users = ClinicUserStore::shared();
    const auto doctor = users.save(std::nullopt, QStringLiteral("Dr Asha Rao"), QStringLiteral("4821"), ClinicRole::doctor);
    const auto assistant = users.save(std::nullopt, QStringLiteral("Ravi Kumar"), QStringLiteral("1357"), ClinicRole::assistant);
    ASSERT_TRUE(doctor && assistant);
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    HomeScreen::Options o;
    o.data = data;
    o.bus = standing.clinic.db().eventBus();
    o.isForegroundAndTop = [] { return false; };
    HomeScreen home(o);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(waitUntil([&] { return home.isAdmin(); }));
    const auto shown = [&] {
        QStringList texts;
        for (auto* label : home.findChildren<ClinicalTextLabel*>())
            if (label->isVisibleTo(&home))
                texts << label->text();
        return texts;
    };
    const auto accessCard = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the cards a rebuild replaced
        for (auto* card : home.findChildren<ClinicalCard*>(QStringLiteral("home-status-card")))
            if (card->isVisibleTo(&home)
                && QStringList{QStringLiteral("Administrator access"), QStringLiteral("Team access"),
                               QStringLiteral("Requests not checked")}
                       .contains(card->property("chip").toString()))
                return true;
        return false;
    };
    ASSERT_TRUE(users.signIn(assistant->id, QStringLiteral("1357")));
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return shown().filter(QStringLiteral("Ravi Kumar (Assistant) signed in on ")).size() == 1;
    }));
    EXPECT_FALSE(home.moduleTitles().contains(QStringLiteral("Doctor profile")));
    EXPECT_TRUE(home.moduleTitles().contains(QStringLiteral("Billing")));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(accessCard());

    users.signOut();
    ASSERT_TRUE(users.signIn(doctor->id, QStringLiteral("4821")));
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return shown().filter(QStringLiteral("Dr Asha Rao (Doctor) signed in on ")).size() == 1;
    }));
    EXPECT_TRUE(home.moduleTitles().contains(QStringLiteral("Doctor profile")));
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return accessCard();
    }));
}

// An item or a delivery saved in the store room, here or arriving from another device, recounts
// the store room's chip on a dashboard that is already open, and so does "Refresh".
TEST(HomeScreen, AStoreRoomChangeRecountsItsChip)
{
    auto data = std::make_shared<FakeHomeData>();
    data->stock = std::make_shared<FakeHomeData::StockFigures>();
    HomeScreen::Options o;
    o.data = data;
    AppEventBus bus;
    o.bus = &bus;
    o.isForegroundAndTop = [] { return false; };
    HomeScreen home(o);
    home.resize(1280, 720);
    home.show();
    waitUntil([&] { return home.backupState() == HomeBackupState::upToDate; });
    const auto chipShown = [&](const QString& text) {
        for (auto* chip : home.findChildren<ClinicalStatusChip*>())
            if (chip->label() == text && chip->isVisibleTo(&home))
                return true;
        return false;
    };
    EXPECT_FALSE(chipShown(QStringLiteral("2 batches dating out")));
    data->stock->expiring = 2;
    bus.emit(QStringLiteral("shared_setting_updated"),
             JsonObject{{QStringLiteral("key"), JsonValue(QStringLiteral("template_stock_batches"))}});
    EXPECT_TRUE(waitUntil([&] { return chipShown(QStringLiteral("2 batches dating out")); }));
    // A dispensing is a document, not a setting: "Refresh" counts it.
    data->stock->low = 1;
    home.refreshHome();
    EXPECT_TRUE(waitUntil([&] { return chipShown(QStringLiteral("1 item running low")); }));
}

// A device asking to join over LAN is announced to an administrator only, from whatever thread
// LAN heard it on, and the pending count is read again.
TEST(HomeScreen, AnAccessRequestIsAnnouncedToAnAdministratorOnly)
{
    EXPECT_EQ(HomeScreen::accessRequestNotice(QStringLiteral(" Reception PC ")),
              QStringLiteral("Reception PC is requesting access to the clinic group."));
    AdminStanding standing;
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    std::function<void(const JsonObject&)> heard;
    int unsubscribed = 0;
    HomeScreen::Options o;
    o.data = data;
    o.bus = standing.clinic.db().eventBus();
    o.isForegroundAndTop = [] { return true; };
    o.subscribeAccessRequests = [&](std::function<void(const JsonObject&)> listener) {
        heard = std::move(listener);
        return 7;
    };
    o.unsubscribeAccessRequests = [&](int handle) { unsubscribed = handle; };
    QStringList opened;
    std::function<void()> closeOpened;
    o.openThen = [&](const QString& name, std::function<void()> onClosed) {
        opened.append(name);
        closeOpened = std::move(onClosed);
    };
    const JsonObject request{{QStringLiteral("device_id"), JsonValue(QStringLiteral("pending-1"))},
                             {QStringLiteral("device_name"), JsonValue(QStringLiteral("Reception PC"))}};
    {
        HomeScreen home(o);
        home.resize(1280, 720);
        home.show();
        ASSERT_TRUE(heard);
        // Not an administrator: nothing is shown.
        home.onAccessRequest(request);
        EXPECT_EQ(ClinicalSnackbar::current(&home), nullptr);

        standing.set(true);
        ASSERT_TRUE(waitForAdministratorCount(home));
        const int reads = data->pendingReads;
        std::thread([&] { heard(request); }).join();
        waitUntil([&] {
            const auto* shown = ClinicalSnackbar::current(&home);
            return shown && shown->widget()
                   && shown->widget()->message() == QStringLiteral("Reception PC is requesting access to the clinic group.");
        });
        waitUntil([&] { return data->pendingReads.load() > reads; });

        // A warning for 15 s with "Review", which opens Settings; the count is read again once
        // Settings closes, not before.
        ClinicalSnackbarController* notice = ClinicalSnackbar::current(&home);
        ASSERT_TRUE(notice && notice->widget());
        EXPECT_EQ(notice->widget()->tone(), ClinicalStatusTone::warning);
        EXPECT_EQ(notice->durationMs(), 15'000);
        auto* review = qobject_cast<QAbstractButton*>(notice->widget()->actionButton());
        ASSERT_NE(review, nullptr);
        EXPECT_EQ(review->text(), QStringLiteral("Review"));
        ASSERT_TRUE(opened.isEmpty());
        const int beforeReview = data->pendingReads;
        review->click();
        ASSERT_EQ(opened, QStringList{QStringLiteral("settings")});
        QApplication::processEvents();
        EXPECT_EQ(data->pendingReads.load(), beforeReview) << "Settings is still open";
        ASSERT_TRUE(closeOpened);
        closeOpened();
        EXPECT_TRUE(waitUntil([&] { return data->pendingReads.load() > beforeReview; }));
    }
    EXPECT_EQ(unsubscribed, 7);
}

// A rebuild of the dashboard (a refresh, a timer's answer, a width step) replaces its controls:
// the keyboard focus moves to the same control of the new body, not out of the page.
TEST(HomeScreen, KeyboardFocusStaysOnItsControlAcrossARebuild)
{
    AdminStanding standing;
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    HomeScreen::Options o;
    o.data = data;
    o.bus = standing.clinic.db().eventBus();
    o.isForegroundAndTop = [] { return true; };
    HomeScreen home(o);
    home.resize(1280, 720);
    home.show();
    home.activateWindow();
    waitUntil([&] { return home.backupState() == HomeBackupState::upToDate; });
    const auto modules = [&] {
        QList<QWidget*> found;
        for (QWidget* w : home.findChildren<QWidget*>(QStringLiteral("home-module")))
            if (w->isVisibleTo(&home) && w->focusPolicy() & Qt::TabFocus)
                found.append(w);
        return found;
    };
    waitUntil([&] { return modules().size() >= 2; });
    QWidget* second = modules().at(1);
    const QString name = second->accessibleName();
    ASSERT_FALSE(name.isEmpty());
    second->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), second);

    standing.set(true);  // the rebuild brings more cards: the place moves, the name does not
    home.refreshHome();
    waitUntil([&] { return QApplication::focusWidget() != second && modules().size() > 4; });
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(home.isAncestorOf(now));
    EXPECT_EQ(now->accessibleName(), name);
}

namespace {

// A Drive that answers once the test lets it; the rest is clean.
struct HeldSyncPort final : ManualSyncPort {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool driveConnected = true;
    std::atomic<int> syncs{0};
    bool ensureDriveAccess() override { return driveConnected; }
    std::optional<QString> lastDriveError() override { return std::nullopt; }
    int pendingDriveEventCount() override { return 0; }
    DriveManualSyncResult forceManualSync() override
    {
        ++syncs;
        released.wait();
        return {};
    }
    void triggerDiscovery() override {}
    int broadcastUpdate(const QString&, const JsonObject&) override { return 0; }
    MediaRecoveryDrainReport drainMediaRecoveryQueue(int) override { return {}; }
};

QString snackbarText(QWidget* context)
{
    ClinicalSnackbarController* c = ClinicalSnackbar::current(context);
    return c && c->widget() ? c->widget()->message() : QString();
}

// A dashboard's options over its data and a sync port that holds each run until released.
HomeScreen::Options heldSyncOptions(std::shared_ptr<FakeHomeData> data, std::shared_ptr<HeldSyncPort> port)
{
    HomeScreen::Options o;
    o.data = std::move(data);
    o.sync = std::move(port);
    return o;
}

}  // namespace

// The run's own sentences on the dashboard: started, already running while it goes, then its
// one result; a device with no Drive account connected ends in the failure sentence.
TEST(HomeScreen, SyncNowSaysStartedRunningAndItsOutcome)
{
    auto data = std::make_shared<FakeHomeData>();
    auto port = std::make_shared<HeldSyncPort>();
    HomeScreen::Options o = heldSyncOptions(data, port);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* home = new HomeScreen(o);
    layout->addWidget(home);
    window.resize(1280, 720);
    window.show();
    waitUntil([&] { return home->backupState() == HomeBackupState::upToDate; });
    QStringList finished;
    QObject::connect(home, &HomeScreen::syncFinished, [&](const QString& m) { finished.append(m); });

    home->syncNow();
    EXPECT_TRUE(home->isSyncing());
    EXPECT_EQ(home->backupState(), HomeBackupState::syncing);
    EXPECT_EQ(snackbarText(home), QStringLiteral("Sync started"));
    waitUntil([&] { return port->syncs.load() == 1; });
    home->syncNow();
    EXPECT_EQ(snackbarText(home), QStringLiteral("Sync is already running"));
    port->release.set_value();
    waitUntil([&] { return !finished.isEmpty(); });
    EXPECT_EQ(finished, QStringList{QStringLiteral("Sync checked: no new Drive changes.")})
        << "no device was reached, so none is said to be notified";
    EXPECT_EQ(snackbarText(home), finished.first());
    EXPECT_FALSE(home->isSyncing());
    EXPECT_EQ(port->syncs.load(), 1);
    // The sentence stays on the synchronization card after the snackbar has gone.
    auto* result = home->findChild<ClinicalTextLabel*>(QStringLiteral("home-sync-result"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(), QStringLiteral("Last Sync now: Sync checked: no new Drive changes."));

    auto offline = std::make_shared<HeldSyncPort>();
    offline->driveConnected = false;
    HomeScreen::Options o2 = o;
    o2.sync = offline;
    auto* second = new HomeScreen(o2);
    layout->addWidget(second);
    waitUntil([&] { return second->backupState() == HomeBackupState::upToDate; });
    QString failed;
    QObject::connect(second, &HomeScreen::syncFinished, [&](const QString& m) { failed = m; });
    second->syncNow();
    waitUntil([&] { return !failed.isEmpty(); });
    EXPECT_EQ(failed, QStringLiteral("Sync failed: Connect Google Drive before syncing."));
    EXPECT_EQ(offline->syncs.load(), 0);
}

// While a run goes, the menu's entry reads "Syncing" and cannot be chosen; afterwards it is
// "Sync now" again and can.
TEST(HomeScreen, TheMenusSyncEntryIsDisabledWhileASyncRuns)
{
    auto data = std::make_shared<FakeHomeData>();
    auto port = std::make_shared<HeldSyncPort>();
    HomeScreen::Options o = heldSyncOptions(data, port);
    o.isForegroundAndTop = [] { return true; };
    ClinicalNavigator nav;
    auto* home = new HomeScreen(o);
    nav.push(home);
    nav.resize(1280, 720);
    nav.show();
    waitUntil([&] { return home->backupState() == HomeBackupState::upToDate; });
    const auto syncRow = [&]() -> QAbstractButton* {
        auto* menu = home->findChild<QAbstractButton*>(QStringLiteral("home-menu"));
        if (!menu)
            return nullptr;
        menu->click();
        ClinicalActionSheet* sheet = nullptr;
        waitUntil([&] { return (sheet = nav.findChild<ClinicalActionSheet*>()) != nullptr; });
        if (!sheet)
            return nullptr;
        for (QAbstractButton* row : sheet->rows())
            if (row->accessibleName() == QStringLiteral("Sync now") || row->accessibleName() == QStringLiteral("Syncing"))
                return row;
        return nullptr;
    };
    const auto closeSheet = [&] {
        nav.pop();
        waitUntil([&] { return nav.findChild<ClinicalActionSheet*>() == nullptr; });
    };

    QAbstractButton* idle = syncRow();
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->accessibleName(), QStringLiteral("Sync now"));
    EXPECT_TRUE(idle->isEnabled());
    closeSheet();

    QString finished;
    QObject::connect(home, &HomeScreen::syncFinished, [&](const QString& m) { finished = m; });
    home->syncNow();
    waitUntil([&] { return port->syncs.load() == 1; });
    QAbstractButton* running = syncRow();
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->accessibleName(), QStringLiteral("Syncing"));
    EXPECT_FALSE(running->isEnabled());
    running->click();  // a disabled row does not answer
    QApplication::processEvents();
    EXPECT_NE(nav.findChild<ClinicalActionSheet*>(), nullptr);
    closeSheet();

    port->release.set_value();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    QAbstractButton* after = syncRow();
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->isEnabled());
    closeSheet();
    EXPECT_EQ(port->syncs.load(), 1);
}

// Parked record uploads offer Sync diagnostics, and once that page closes the card reads the
// outbox again (a requeue there moves the rows back to pending).
TEST(HomeScreen, SyncDiagnosticsFromAParkedCardRereadsTheUploadState)
{
    auto data = std::make_shared<FakeHomeData>();
    data->backup = HomeBackupState::parked;
    QStringList opened;
    std::function<void()> closeOpened;
    HomeScreen::Options o;
    o.data = data;
    o.isForegroundAndTop = [] { return true; };
    o.openThen = [&](const QString& name, std::function<void()> onClosed) {
        opened.append(name);
        closeOpened = std::move(onClosed);
    };
    HomeScreen home(o);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(waitUntil([&] { return home.backupState() == HomeBackupState::parked; }));
    EXPECT_EQ(home.findChild<QAbstractButton*>(QStringLiteral("home-sync-now")), nullptr);
    auto* diagnostics = home.findChild<QAbstractButton*>(QStringLiteral("home-sync-diagnostics"));
    ASSERT_NE(diagnostics, nullptr);
    diagnostics->click();
    ASSERT_EQ(opened, QStringList{QStringLiteral("/sync-diagnostics")});

    data->backup = HomeBackupState::pending;  // requeued on the diagnostics page
    QApplication::processEvents();
    EXPECT_EQ(home.backupState(), HomeBackupState::parked) << "not read again while the page is open";
    ASSERT_TRUE(closeOpened);
    closeOpened();
    EXPECT_TRUE(waitUntil([&] { return home.backupState() == HomeBackupState::pending; }));
}

namespace {
struct RowsFigures final : HomeVisitFigures {
    int rows = 0;
    bool fail = false;
    int todaysAppointmentCount() override { return 0; }
    std::pair<int, int> stockAlerts() override { return {0, 0}; }
    QList<JsonObject> pendingWidgetRecalls() override
    {
        if (fail)
            throw FormatError(QStringLiteral("messaging_opt_out_value_unreadable"));
        QList<JsonObject> out;
        for (int i = 0; i < rows; ++i)
            out.append(JsonObject{{QStringLiteral("widget_type"), i % 2 ? "Birthday" : "5-Star Recall"},
                                  {QStringLiteral("name"), QStringLiteral("Patient %1").arg(i)}});
        return out;
    }
};
}  // namespace

TEST(FloatingWidgetScreen, ListsTheFirstFifteenAndNeverCallsAFailureCaughtUp)
{
    struct Case {
        int rows;
        bool fail;
        const char* chip;
    };
    for (const Case& c : {Case{23, false, "23 pending, showing first 15"}, Case{15, false, "15 pending"},
                          Case{0, false, "0 pending"}, Case{0, true, "Reminders unavailable"}}) {
        auto figures = std::make_shared<RowsFigures>();
        figures->rows = c.rows;
        figures->fail = c.fail;
        FloatingWidgetScreen screen(figures);
        waitUntil([&] { return !screen.isLoading(); });
        EXPECT_EQ(screen.chipText(), QString::fromLatin1(c.chip));
        EXPECT_EQ(screen.shownCount(), std::min(c.rows, 15));
        EXPECT_EQ(screen.hasFailed(), c.fail);
    }
    EXPECT_EQ(FloatingWidgetScreen::nameOf(JsonObject{{QStringLiteral("patient_name"), "Meena"}}), QStringLiteral("Meena"));
    EXPECT_EQ(FloatingWidgetScreen::nameOf(JsonObject{}), QStringLiteral("Unknown patient"));
}

// At the reminder window's own size every sentence is shown whole: the state card's message
// wraps at the narrow width and the card grows to hold its lines, and the card keeps a margin
// from the window's edges.
TEST(FloatingWidgetScreen, StateTextIsWholeAtTheWindowsOwnSize)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failed" : "caught up");
        auto figures = std::make_shared<RowsFigures>();
        figures->fail = fail;
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* screen = new FloatingWidgetScreen(figures);
        layout->addWidget(screen);
        window.resize(360, 520);
        window.show();
        // Entering the reminder mode gives the window its own flags, which shows it again.
        ClinicalStateView* view = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            view = screen->isLoading() ? nullptr : screen->findChild<ClinicalStateView*>();
            return view && view->isVisible();
        }));
        for (int i = 0; i < 6; ++i)
            QApplication::processEvents();
        const QList<ClinicalTextLabel*> labels = view->findChildren<ClinicalTextLabel*>();
        int shown = 0;
        for (ClinicalTextLabel* label : labels) {
            if (!label->isVisible())
                continue;
            ++shown;
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
        EXPECT_GE(shown, 2) << "the title and the message";
        auto* card = view->findChild<ClinicalCard*>();
        ASSERT_NE(card, nullptr);
        const QRect inWindow(card->mapTo(&window, QPoint(0, 0)), card->size());
        EXPECT_GE(inWindow.left(), 8);
        EXPECT_LE(inWindow.right(), window.width() - 9);
    }
}

#include "screens/emergency_recovery_request.h"

TEST(EmergencyRecoveryRequest, OnlyA43CharacterBase64UrlCodeIsSent)
{
    const QString valid = QString(42, QLatin1Char('A')) + QLatin1Char('-');
    EXPECT_TRUE(EmergencyRecoveryRequestButton::isRecoveryCode(valid));
    EXPECT_TRUE(EmergencyRecoveryRequestButton::isRecoveryCode(QStringLiteral("  ") + valid + QStringLiteral(" ")));
    EXPECT_FALSE(EmergencyRecoveryRequestButton::isRecoveryCode(QString(42, QLatin1Char('A'))));
    EXPECT_FALSE(EmergencyRecoveryRequestButton::isRecoveryCode(QString(44, QLatin1Char('A'))));
    for (const char* bad : {"+", "/", "="})
        EXPECT_FALSE(EmergencyRecoveryRequestButton::isRecoveryCode(QString(42, QLatin1Char('A')) + QLatin1String(bad))) << bad;
}

#include "screens/tutorial_screen.h"

TEST(TutorialScreen, LabelsChaptersAndLanguage)
{
    const auto& chapters = TutorialContent::chapters();
    ASSERT_EQ(chapters.size(), 8);
    EXPECT_EQ(chapters[0].steps.size(), 1);
    EXPECT_EQ(TutorialScreen::movesLabel(1, TutorialLanguage::english), QStringLiteral("1 move"));
    EXPECT_EQ(TutorialScreen::movesLabel(1, TutorialLanguage::hindi), QStringLiteral("1 चरण"));
    EXPECT_EQ(TutorialScreen::movesLabel(5, TutorialLanguage::english), QStringLiteral("5 moves"));
    EXPECT_EQ(TutorialScreen::chapterLabel(3, 8, TutorialLanguage::hindi), QStringLiteral("अध्याय 3 / 8"));
    EXPECT_FALSE(TutorialScreen::showsSpine(1200, 1.0));
    EXPECT_TRUE(TutorialScreen::showsSpine(1200, 1.5));
    EXPECT_TRUE(TutorialScreen::showsSpine(800, 1.0));

    QString stored = QStringLiteral("hi");
    int finished = 0;
    TutorialScreen::Options o;
    o.readLanguage = [&]() -> std::optional<QString> { return stored; };
    o.finish = [&] { ++finished; };
    TutorialScreen screen(o);
    EXPECT_EQ(screen.language(), TutorialLanguage::hindi);
    EXPECT_FALSE(screen.previousEnabled());
    screen.goTo(8);  // out of range: ignored
    EXPECT_EQ(screen.current(), 0);
    screen.goTo(7);
    EXPECT_EQ(screen.primaryLabel(), QStringLiteral("हो गया — क्लिनिक पर लौटें"));
    screen.setLanguage(TutorialLanguage::english);
    EXPECT_EQ(screen.primaryLabel(), QStringLiteral("Done — back to the clinic"));

    stored = QStringLiteral("fr");
    TutorialScreen english(o);
    EXPECT_EQ(english.language(), TutorialLanguage::english);
}

#include "screens/clinic_users_screen.h"

namespace {
void settleWindow()
{
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}
}  // namespace

// Renders the shell's screens in both palettes at 1280×720 and 800×600 into build/screens/, for
// looking at (the home screen, the staff sign-in, the users screen, the tutorial in Hindi and the
// reminder window cannot be reached in a build without the clinic registry).
TEST(ShellScreenshots, EveryScreenInBothPalettes)
{
    AppTheme::setTextScaleOverride(1.0);
    ReducedMotionSetting::setOverride(true);
    const QString dir = QStringLiteral(HALVYRA_BINARY_DIR) + QStringLiteral("/screens");
    QDir().mkpath(dir);
    RosterFixture r;
    (void)r.store.save(std::nullopt, QStringLiteral("Dr Asha Rao"), QStringLiteral("4821"), ClinicRole::doctor);
    (void)r.store.save(std::nullopt, QStringLiteral("Ravi Kumar"), std::nullopt, ClinicRole::assistant);
    auto figures = std::make_shared<RowsFigures>();
    figures->rows = 23;
    AdminStanding standing;
    standing.set(true);
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    data->days = 14;

    using Build = std::function<QWidget*()>;
    const QList<QPair<QString, Build>> screens{
        {QStringLiteral("home"), [&] {
             HomeScreen::Options o;
             o.data = data;
             o.bus = standing.clinic.db().eventBus();
             return static_cast<QWidget*>(new HomeScreen(o));
         }},
        {QStringLiteral("sign_in"), [&] { return static_cast<QWidget*>(new ClinicSignInGate(new QWidget, &r.store)); }},
        {QStringLiteral("clinic_users"), [&] { return static_cast<QWidget*>(new ClinicUsersScreen(&r.store, nullptr)); }},
        {QStringLiteral("tutorial_hi"), [&] {
             TutorialScreen::Options o;
             o.readLanguage = [] { return std::optional<QString>(QStringLiteral("hi")); };
             auto* t = new TutorialScreen(o);
             t->goTo(1);
             return static_cast<QWidget*>(t);
         }},
        {QStringLiteral("tutorial_en"), [&] { return static_cast<QWidget*>(new TutorialScreen({})); }},
        {QStringLiteral("reminder_window"), [&] { return static_cast<QWidget*>(new FloatingWidgetScreen(figures)); }},
    };
    for (const auto& [name, build] : screens) {
        for (bool dark : {false, true}) {
            for (QSize size : {QSize(1280, 720), QSize(800, 600)}) {
                QWidget window;
                auto* scope = new AppThemeScope(&window, 0, false);
                scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
                auto* nav = new ClinicalNavigator;
                auto* layout = new QVBoxLayout(&window);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addWidget(nav);
                nav->push(build());
                window.resize(size);
                window.show();
                // Each screen's loads have landed before the picture is taken.
                waitUntil([&] {
                    settleWindow();
                    if (auto* floating = window.findChild<FloatingWidgetScreen*>())
                        return !floating->isLoading();
                    if (auto* home = window.findChild<HomeScreen*>())
                        return home->backupState() != HomeBackupState::checking && home->registrationDays().has_value()
                               && home->isAdmin();
                    if (auto* gate = window.findChild<ClinicSignInGate*>())
                        return gate->view() == ClinicSignInGate::View::signIn;
                    if (auto* users = window.findChild<ClinicUsersScreen*>())
                        return !users->isLoading();
                    return true;
                });
                settleWindow();
                const QString file = dir + QStringLiteral("/%1_%2_%3x%4.png").arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                                   .arg(size.width()).arg(size.height());
                ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
            }
        }
    }
}

#include "screens/account_deletion_help.h"
#include "screens/developer_privacy_policy_button.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QTest>

// The policy ships inside the program and is what the button shows, paragraph by paragraph, with
// its one "Close policy" button.
TEST(PrivacyPolicy, TheButtonShowsThePackagedPolicyAndCloses)
{
    const std::optional<QString> text = AccountDeletionHelp::privacyPolicyText();
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->startsWith(QStringLiteral("# Halvyra Privacy Policy\n")));
    EXPECT_TRUE(text->contains(AccountDeletionHelp::supportAddress())) << "one support address everywhere";
    EXPECT_TRUE(text->contains(QStringLiteral("Request account deletion")));

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    QWidget* button = new DeveloperPrivacyPolicyButton;
    pageLayout->addWidget(button);
    nav->push(page);
    window.resize(800, 600);
    window.show();
    settleWindow();
    EXPECT_EQ(button->objectName(), QStringLiteral("developer-privacy-policy"));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settleWindow();
    ClinicalDialog* dialog = window.findChild<ClinicalDialog*>();
    ASSERT_NE(dialog, nullptr);
    QStringList texts;
    waitUntil([&] {
        settleWindow();
        texts.clear();
        for (auto* label : dialog->findChildren<ClinicalTextLabel*>())
            texts.append(label->text());
        return texts.contains(QStringLiteral("Contact"));
    });
    EXPECT_TRUE(texts.contains(QStringLiteral("Halvyra privacy policy")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Who is responsible for patient records")));
    EXPECT_FALSE(texts.contains(QStringLiteral("# Halvyra Privacy Policy")));
    ClinicalButton* close = nullptr;
    for (auto* b : dialog->findChildren<ClinicalButton*>())
        if (b->label() == QStringLiteral("Close policy"))
            close = b;
    ASSERT_NE(close, nullptr);
    QPointer<ClinicalDialog> shown(dialog);
    QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
    waitUntil([&] {
        settleWindow();
        return !shown || !shown->isVisible();
    });
}

namespace {
ClinicalButton* buttonLabelled(QWidget* root, const QString& label)
{
    for (auto* b : root->findChildren<ClinicalButton*>())
        if (b->label() == label && b->isVisible())
            return b;
    return nullptr;
}
}  // namespace

// Mouse clicks on the guide reach its controls: the next and previous chapter buttons and a
// chapter on the spine.
TEST(TutorialScreen, MouseClicksMoveBetweenChapters)
{
    AppTheme::setTextScaleOverride(1.0);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    int finished = 0;
    TutorialScreen::Options o;
    o.finish = [&] { ++finished; };
    auto* screen = new TutorialScreen(o);
    nav->push(screen);
    window.resize(800, 600);  // narrow: the chapter spine shows
    window.show();
    settleWindow();
    const auto click = [&](const QString& label) {
        ClinicalButton* b = buttonLabelled(&window, label);
        if (!b)
            return false;
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
        settleWindow();
        return true;
    };
    ASSERT_TRUE(click(QStringLiteral("Next chapter")));
    EXPECT_EQ(screen->current(), 1);
    ASSERT_TRUE(click(QStringLiteral("4")));
    EXPECT_EQ(screen->current(), 3);
    ASSERT_TRUE(click(QStringLiteral("Previous chapter")));
    EXPECT_EQ(screen->current(), 2);
    ASSERT_TRUE(click(QStringLiteral("Finish tutorial")));
    EXPECT_EQ(finished, 1);
}

// Keyboard only: Enter on "Next chapter" moves on and leaves the keyboard on that button, so
// Enter again moves on again (before, the keyboard fell to the back control and the second Enter
// left the tutorial); on the last chapter the same button finishes it.
TEST(TutorialScreen, EnterWalksEveryChapterFromTheSameButton)
{
    AppTheme::setTextScaleOverride(1.0);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    nav->push(new QWidget);  // the page the tutorial was opened from
    int finished = 0;
    TutorialScreen::Options o;
    o.finish = [&] { ++finished; };
    auto* screen = new TutorialScreen(o);
    nav->push(screen);
    window.resize(1200, 800);
    window.show();
    QApplication::setActiveWindow(&window);
    settleWindow();
    ClinicalButton* next = buttonLabelled(&window, QStringLiteral("Next chapter"));
    ASSERT_TRUE(next);
    next->setFocus(Qt::TabFocusReason);
    for (int chapter = 1; chapter < 8; ++chapter) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused) << chapter;
        QTest::keyClick(focused, Qt::Key_Return);
        settleWindow();
        EXPECT_EQ(screen->current(), chapter);
        auto* button = qobject_cast<ClinicalButton*>(QApplication::focusWidget());
        ASSERT_TRUE(button) << "the keyboard stays on the chapter buttons, chapter " << chapter;
        EXPECT_EQ(button->objectName(), QStringLiteral("tutorial-primary"));
    }
    EXPECT_EQ(finished, 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settleWindow();
    EXPECT_EQ(finished, 1);
}

#include <QGridLayout>

// The dashboard lays its cards out again when its width crosses a column step (a home built
// under the staff sign-in at the window's first size is not left in one column).
TEST(HomeScreen, ColumnsFollowTheWidth)
{
    auto data = std::make_shared<FakeHomeData>();
    HomeScreen::Options o;
    o.data = data;
    HomeScreen home(o);
    const auto widest = [&] {
        settleWindow();
        int columns = 0;
        for (QGridLayout* grid : home.findChildren<QGridLayout*>())
            if (grid->parentWidget() && grid->parentWidget()->isVisibleTo(&home))
                columns = std::max(columns, grid->columnCount());
        return columns;
    };
    home.resize(500, 700);
    home.show();
    waitUntil([&] { return home.backupState() == HomeBackupState::upToDate; });
    EXPECT_EQ(widest(), 1);
    home.resize(1280, 720);
    EXPECT_EQ(widest(), 3);
    home.resize(800, 600);
    EXPECT_EQ(widest(), 2);
}

#include "screens/clinical_boot_splash.h"
#include "screens/clinical_startup_failure_screen.h"
#include "screens/component_gallery_screen.h"
#include "screens/sync_setup_screen.h"
#include "screens/unsupported_clinical_platform_screen.h"
#include "support/accessibility_probe.h"

// Every screen that can be built without the clinic registry, in both palettes, as a keyboard
// and screen-reader user meets it: each Tab stop named and reached in order both ways, the focus
// visible in a grab of the whole window, and text fields, drop-downs, outlined buttons, check
// boxes, chips and destructive buttons at WCAG AA on the rendered pixels.
TEST(Accessibility, EveryScreenInBothPalettes)
{
    AppTheme::setTextScaleOverride(1.0);
    ReducedMotionSetting::setOverride(true);
    RosterFixture r;
    (void)r.store.save(std::nullopt, QStringLiteral("Dr Asha Rao"), QStringLiteral("4821"), ClinicRole::doctor);
    (void)r.store.save(std::nullopt, QStringLiteral("Ravi Kumar"), std::nullopt, ClinicRole::assistant);
    auto figures = std::make_shared<RowsFigures>();
    figures->rows = 23;
    AdminStanding standing;
    standing.set(true);
    auto data = std::make_shared<FakeHomeData>();
    data->standing = &standing.clinic.db();
    data->days = 14;

    using Build = std::function<QWidget*(bool dark)>;
    const QList<QPair<QString, Build>> screens{
        {QStringLiteral("home"), [&](bool) {
             HomeScreen::Options o;
             o.data = data;
             o.bus = standing.clinic.db().eventBus();
             return static_cast<QWidget*>(new HomeScreen(o));
         }},
        {QStringLiteral("staff sign-in"), [&](bool) { return static_cast<QWidget*>(new ClinicSignInGate(new QWidget, &r.store)); }},
        {QStringLiteral("clinic users"), [&](bool) { return static_cast<QWidget*>(new ClinicUsersScreen(&r.store, nullptr)); }},
        {QStringLiteral("tutorial"), [&](bool) { return static_cast<QWidget*>(new TutorialScreen({})); }},
        {QStringLiteral("desktop widget"), [&](bool) { return static_cast<QWidget*>(new FloatingWidgetScreen(figures)); }},
        {QStringLiteral("device setup"), [&](bool) { return static_cast<QWidget*>(new SyncSetupScreen({})); }},
        {QStringLiteral("start-up failure"), [&](bool) { return static_cast<QWidget*>(new ClinicalStartupFailureScreen(QStringLiteral("migrations"))); }},
        {QStringLiteral("unsupported platform"), [&](bool) {
             return static_cast<QWidget*>(new UnsupportedClinicalPlatformScreen(ClinicalRuntimePlatform::web, std::nullopt));
         }},
        {QStringLiteral("boot splash"), [&](bool) { return static_cast<QWidget*>(new ClinicalBootSplash); }},
        {QStringLiteral("component gallery"), [&](bool dark) { return static_cast<QWidget*>(new ComponentGalleryScreen(dark)); }},
    };
    for (const auto& [name, build] : screens) {
        for (bool dark : {false, true}) {
            QWidget window;
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* nav = new ClinicalNavigator;
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(nav);
            nav->push(new QWidget);  // the page it was opened from: its back control shows
            nav->push(build(dark));
            window.resize(1280, 720);
            window.show();
            waitUntil([&] {
                settleWindow();
                if (auto* floating = window.findChild<FloatingWidgetScreen*>())
                    return !floating->isLoading();
                if (auto* home = window.findChild<HomeScreen*>())
                    return home->backupState() != HomeBackupState::checking && home->registrationDays().has_value()
                           && home->isAdmin();
                if (auto* gate = window.findChild<ClinicSignInGate*>())
                    return gate->view() == ClinicSignInGate::View::signIn;
                if (auto* users = window.findChild<ClinicUsersScreen*>())
                    return !users->isLoading();
                return true;
            });
            const QStringList findings = AccessibilityProbe(&window).findings();
            EXPECT_TRUE(findings.isEmpty()) << name.toStdString() << (dark ? " (dark)" : " (light)") << ":\n  "
                                            << findings.join(QStringLiteral("\n  ")).toStdString();
        }
    }
    ReducedMotionSetting::setOverride(false);
}

// The checks above catch what they look for: a field, a drop-down and an outlined button drawn
// with the palette's raw outlines (1.27:1 to 1.76:1), a destructive button writing white on the
// dark palette's light red (1.90:1), an unnamed Tab stop, a button Tab cannot reach and a focus
// that does not show.
TEST(Accessibility, TheProbeFindsFaintBoundariesUnnamedStopsAndHiddenFocus)
{
    ReducedMotionSetting::setOverride(true);
    for (const bool dark : {false, true}) {
        AppTheme faint = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        faint.input.enabledSide.color = faint.colors.hairline;
        faint.outlinedButton.side = BorderSide{faint.colors.outline, 1.0};
        faint.destructiveButton.background = faint.colors.dangerInk;
        QWidget window;
        auto* scope = new AppThemeScope(&window, 0, false);
        scope->setTheme(faint);
        auto* layout = new QVBoxLayout(&window);
        auto* field = new ClinicalTextField(QStringLiteral("Patient name"));
        auto* outlined = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary, [] {});
        auto* destructive = new ClinicalButton(QStringLiteral("Discard import"), ClinicalButtonVariant::destructive, [] {});
        auto* unnamed = new QWidget;
        unnamed->setFocusPolicy(Qt::StrongFocus);
        unnamed->setMinimumSize(40, 40);
        auto* clickOnly = new ClinicalButton(QStringLiteral("Change date"), ClinicalButtonVariant::primary, [] {});
        for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(outlined), static_cast<QWidget*>(destructive),
                           unnamed, static_cast<QWidget*>(clickOnly)})
            layout->addWidget(w);
        window.resize(600, 500);
        window.show();
        settleWindow();
        clickOnly->setFocusPolicy(Qt::ClickFocus);
        const QString found = AccessibilityProbe(&window).findings().join(u'\n');
        EXPECT_TRUE(found.contains(QStringLiteral("input boundary 1."))) << found.toStdString();
        EXPECT_TRUE(found.contains(QStringLiteral("outlined button boundary 1."))) << found.toStdString();
        EXPECT_EQ(found.contains(QStringLiteral("destructive button text")), dark) << found.toStdString();
        EXPECT_TRUE(found.contains(QStringLiteral("unnamed Tab stop: QWidget"))) << found.toStdString();
        EXPECT_TRUE(found.contains(QStringLiteral("focus not visible on QWidget"))) << found.toStdString();
        EXPECT_TRUE(found.contains(QStringLiteral("not reached by Tab: ClinicalButton \"Change date\""))) << found.toStdString();
    }
    ReducedMotionSetting::setOverride(false);
}

namespace {
// Home's figures read from the clinic database as the program's dashboard reads them.
struct ClinicHomeData final : HomeDashboardData {
    explicit ClinicHomeData(LocalDbService& db) : db(db), visits(db) {}
    LocalDbService& db;
    bool isCurrentUserAdmin() override { return db.isAdmin(); }
    int pendingAccessRequests() override { return 2; }
    HomeBackupState loadHomeBackupState() override { return HomeBackupState::upToDate; }
    QString clinicName() override { return QStringLiteral("Iyer Family Clinic"); }
    QString deviceName() override { return QString(); }
    std::optional<int> registrationDaysRemaining() override { return std::nullopt; }
    bool hasSeenTutorial() override { return true; }
    void markTutorialSeen() override {}
    void logOut() override {}
    HomeVisitFigures& figures() override { return visits; }
    LocalDbHomeVisitFigures visits;
};
}  // namespace

// Appointments booked for today show in "IN TODAY'S LIST" as they are booked, without Refresh.
// The ⋮ sheet keeps its size and its rows once it is open.
TEST(HomeScreen, TodaysCountFollowsTheBookingsAndTheMenuSheetHoldsStill)
{
    AdminStanding standing;
    LocalDbService& db = standing.clinic.db();
    auto data = std::make_shared<ClinicHomeData>(db);
    HomeScreen::Options o;
    o.data = data;
    o.bus = standing.clinic.db().eventBus();
    ClinicalNavigator nav;
    new AppThemeScope(&nav, 0, false);
    auto* home = new HomeScreen(o);
    nav.push(home);
    nav.resize(1280, 720);
    nav.show();
    ASSERT_TRUE(waitUntil([&] { return home->backupState() == HomeBackupState::upToDate; }));
    EXPECT_EQ(home->todaysCount(), 0);

    const auto binding = db.records().captureBinding();
    ASSERT_TRUE(binding.has_value());
    for (int i = 0; i < 3; ++i) {
        AppointmentRecords::NewAppointment a;
        a.id = QStringLiteral("appt-today-%1").arg(i);
        a.patientId = db.patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)}});
        a.date = ClinicDateTime::local(2028, 1, 31, 12, 0);  // the clinic clock's today
        db.records().appointments().insertAppointment(a, *binding);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return home->todaysCount() == 3; }, 30'000)) << home->todaysCount();

    standing.set(true);  // an administrator's sheet, with its access requests counted
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (home->isAdmin() && home->pendingRequests() != 2)
            home->loadPendingAccessCount();
        return home->isAdmin() && home->pendingRequests() == 2;
    }, 30'000));
    auto* menu = home->findChild<QAbstractButton*>(QStringLiteral("home-menu"));
    ASSERT_NE(menu, nullptr);
    QTest::mouseClick(menu, Qt::LeftButton);
    ClinicalActionSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = nav.findChild<ClinicalActionSheet*>()) && sheet->isVisible(); }));
    const auto where = [&] {
        QList<QRect> rects{QRect(sheet->mapTo(&nav, QPoint()), sheet->size())};
        for (QAbstractButton* row : sheet->rows())
            rects.append(QRect(row->mapTo(&nav, QPoint()), row->size()));
        return rects;
    };
    const QList<QRect> opened = where();
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    nav.grab();  // a paint pass lays out whatever was still pending
    QCoreApplication::processEvents();
    EXPECT_EQ(where(), opened);
}
