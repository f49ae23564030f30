#pragma once

#include "app/app_startup_disposition.h"
#include "app/clinical_service_initializers.h"
#include "screens/app_root_view.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ClinicServices;
class MeltarisApp;

// The application's window side: shows the boot splash at once, then runs the start-up sequence
// over the services the composition built (app/compose.h) on a start-up task (never on the UI
// thread) and shows its one outcome in the window's root view: the clinical application,
// the failure screen (naming the stage start-up stopped at) or the unsupported-platform screen.
// It stays alive while its start-up task runs (the task uses it), and deletes itself once the
// window is gone and the task has ended. At the program's end (the last window closed, the event
// loop returning) it stops its services in order before the background tasks are waited for, and
// goes with the window at once, its threads joined, then closes the database.
class HalvyraMain : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Lets tests replace an initialiser (for example a failing migration).
        std::function<void(ClinicalServiceInitializers&)> adjustInitializers;
        // A route pushed over the first one when the clinical screens show (empty: none).
        QString openRoute;
        // Sees each step of the program's end as it is done ("authorization", "transports",
        // "background", "database"); for tests.
        std::function<void(const QString& step)> observeShutdown;
    };

    HalvyraMain(QMainWindow* window, Options options);
    ~HalvyraMain() override;

    // The trace's first stages, the stored theme mode and the boot splash, at once.
    void showSplash();
    // Runs the start-up sequence over the services compose() built (app/compose.h), which this
    // main then owns, and shows its outcome.
    void start(std::unique_ptr<ClinicServices> services);

    AppRootView* rootView() const { return _root; }
    MeltarisApp* clinicalApp() const;
    std::optional<AppStartupDisposition> disposition() const { return _disposition; }
    ClinicServices* services() const { return _services.get(); }
    // No application of the runtime authorization starts after this; returns once those still
    // running off the UI thread have ended (leaving a screen stops the transports without
    // waiting). Whoever owns the registry holders calls it before they go.
    void finishAuthorizationCalls();

Q_SIGNALS:
    void finished(AppStartupDisposition disposition);
    // The first frame of the access gate was painted.
    void gatePainted();

private:
    void showClinical();
    void showFailure();
    // The event loop is ending: the services stop, then the background tasks are waited for.
    void applicationQuitting();
    void observeShutdown(const char* step);

    QPointer<QMainWindow> _window;
    Options _options;
    std::unique_ptr<ClinicServices> _services;
    QPointer<AppRootView> _root;
    bool _windowGone = false;
    // Set once the start-up's work on the pool has returned (it no longer reaches this main).
    std::shared_ptr<std::atomic<bool>> _startupWorkEnded = std::make_shared<std::atomic<bool>>(false);
    bool _quitting = false;  // the event loop has returned: nothing is deleted later
    std::optional<AppStartupDisposition> _disposition;
};
