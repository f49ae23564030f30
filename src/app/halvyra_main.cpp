#include "app/halvyra_main.h"

#include "app/boot_trace.h"
#include "app/clinic_services.h"
#include "app/halvyra_startup.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/app_root_view.h"
#include "screens/clinical_boot_splash.h"
#include "screens/clinical_startup_failure_screen.h"
#include "screens/meltaris_app.h"
#include "screens/unsupported_clinical_platform_screen.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "storage/database.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_frame_watch.h"
#include "theme/clinical_theme_mode.h"
#include "theme/tier_scope.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QThreadPool>
#include <algorithm>

namespace {

void mark(const char* stage) { BootTrace::mark(QString::fromLatin1(stage)); }

// The window's normal form: 1200 by 800, at least 800 by 600, centred on its screen. On a
// screen smaller than that it takes the screen's free area (never less than 800 by 600), so
// that its title and its edges stay on the screen.
void applyWindowForm(QMainWindow* window)
{
    window->setMinimumSize(800, 600);
    QSize size(1200, 800);
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        size = size.boundedTo(area.size()).expandedTo(QSize(800, 600));
        window->resize(size);
        const QPoint centred = area.center() - QPoint(size.width() / 2, size.height() / 2);
        window->move(QPoint(std::max(area.left(), centred.x()), std::max(area.top(), centred.y())));
        return;
    }
    window->resize(size);
}

}  // namespace

HalvyraMain::HalvyraMain(QMainWindow* window, Options options)
    : QObject(nullptr), _window(window), _options(std::move(options))
{
    connect(window, &QObject::destroyed, this, [this] {
        _windowGone = true;
        // Once the event loop has returned, a deferred delete never comes, nor the start-up's
        // answer: the program's window goes with its stack, and the main with it, now, once the
        // start-up's work has ended (work still running past the stop's bound reaches this
        // main, which then stays for it). While the loop runs, the start-up's answer deletes a
        // main whose window went before it.
        if (!_disposition && !(_quitting && _startupWorkEnded->load()))
            return;
        if (_quitting)
            delete this;
        else
            deleteLater();
    });
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { applicationQuitting(); });
}

void HalvyraMain::finishAuthorizationCalls()
{
    if (_services)
        _services->finishAuthorizationCalls();
}

void HalvyraMain::observeShutdown(const char* step)
{
    if (_options.observeShutdown)
        _options.observeShutdown(QString::fromLatin1(step));
}

void HalvyraMain::applicationQuitting()
{
    UiTask::closing() = true;
    if (_services)
        _services->stop([this](const char* step) { observeShutdown(step); });
    _quitting = true;
}

HalvyraMain::~HalvyraMain()
{
    if (_services)
        _services->releaseProcessPorts();
    if (!_quitting || !_services)
        return;
    // The program's end: the services go in their order, each joining its threads (the media
    // recovery's worker, the LAN service's network thread and workers, Drive's), and then the
    // database service's own chain stops and the database closes. A task still running past
    // the bound above may yet write: the database then stays open for it.
    // The window is being destroyed and its screens are still in it: they go first, while
    // the services they subscribed to (the LAN service's access requests) are still there.
    delete _root.data();
    // Held here: the database closes last, after the services that reach it have gone.
    const std::shared_ptr<LocalDbService> db = _services->sharedDatabase();
    // The database's own post-commit work ends before the services its hooks reach (the LAN
    // facade, the transport authorization) go: a commit's delivery never meets a freed service.
    // What was committed stays in the outbox for the next start.
    db->syncLifecycle().stopActivation();
    _services.reset();
    // The screens and services just released may have handed the pool a last task (a figure
    // being read, a set-up step): it ends before the database closes, within the same kind of
    // bound as above.
    QThreadPool::globalInstance()->waitForDone(10000);
    if (QThreadPool::globalInstance()->activeThreadCount() > 0)
        return;
    db->syncLifecycle().stopActivation();
    if (const auto handle = db->database())
        handle->close();
    observeShutdown("database");
}

MeltarisApp* HalvyraMain::clinicalApp() const
{
    return _root ? qobject_cast<MeltarisApp*>(_root->root()) : nullptr;
}

void HalvyraMain::showSplash()
{
    mark("binding");
    mark("theme");
    ClinicalThemeMode::restore();
    // From here the application writes no log line anywhere; the trace is the start-up's record.
    DebugLog::setEnabled(false);

    mark("splash");
    new AppThemeScope(_window, 400, true);
    TierScope::install(_window);
    _root = new AppRootView(_window);
    _window->setCentralWidget(_root);
    _root->setRoot(new ClinicalBootSplash);
}

void HalvyraMain::start(std::unique_ptr<ClinicServices> services)
{
    _services = std::move(services);
    ClinicServices* s = _services.get();

    mark("bootstrap");
    ClinicalServiceInitializers initializers = s->initializers();
    if (_options.adjustInitializers)
        _options.adjustInitializers(initializers);

    HalvyraStartupSteps steps;
    steps.initializePlatform = [this, s] {
        QPointer<QMainWindow> window(_window);
        QMetaObject::invokeMethod(
            this, [window] {
                if (window)
                    applyWindowForm(window.data());
            },
            Qt::QueuedConnection);
        s->initializePlatform();
    };
    steps.deviceCrypto = [s] { return s->initializeDeviceCrypto(); };
    steps.publishCapability = [s] { s->publishCapability(); };
    steps.composeDentalRuntime = [s] { s->composeDentalRuntime(); };
    steps.showClinical = [this] { UiTask::onContextThread(this, [this] { showClinical(); }); };
    steps.showFailure = [this] { UiTask::onContextThread(this, [this] { showFailure(); }); };
    steps.showUnsupported = [this](ClinicalRuntimePlatform platform, std::optional<QString> reason) {
        UiTask::onContextThread(this, [this, platform, reason] {
            if (_root)
                _root->setRoot(new UnsupportedClinicalPlatformScreen(platform, reason));
        });
    };

    UiTask::run(
        this,
        [initializers, steps, ended = _startupWorkEnded] {
            // The steps reach this main; past this point the task no longer does.
            struct Ended {
                std::shared_ptr<std::atomic<bool>> flag;
                ~Ended() { flag->store(true); }
            } mark{ended};
            return bootstrapApp(initializers, steps);
        },
        [this](UiTask::Outcome<AppStartupDisposition> outcome) {
            // bootstrapApp reports every failure through its screens; this is its answer.
            _disposition = outcome.value.value_or(AppStartupDisposition::initializationFailed);
            if (!outcome.ok())
                showFailure();
            Q_EMIT finished(*_disposition);
            if (_windowGone)
                deleteLater();
        });
}

void HalvyraMain::showClinical()
{
    if (!_root)
        return;
    mark("ui");
    try {
        TierScope::initialize();
    } catch (const HalvyraError&) {
        // An unreadable preferences store leaves the automatic tier in force.
    }
    ClinicalFrameWatch::start(TierScope::current());
    auto* app = new MeltarisApp(_services->composeScreens());
    connect(app, &MeltarisApp::gateFirstPainted, this, &HalvyraMain::gatePainted);
    _root->setRoot(app);
    if (!_options.openRoute.isEmpty())
        app->pushNamed(_options.openRoute);
    mark("ui-shown");
}

void HalvyraMain::showFailure()
{
    if (_root)
        _root->setRoot(new ClinicalStartupFailureScreen(BootTrace::lastStage()));
}
