/*
 * Builds the root widget of the clinic program and turns route names and home card names into
 * pages. The constructor hands the services from the callbacks to the launchers and the Settings
 * tiles, then creates a navigator whose bottom page is the access gate, or an error page when no
 * gate environment was given. Home and Settings call back into this widget, which builds a page by
 * name and pushes it on the navigator, or pushes a placeholder instead. The gate reports the
 * device's operating mode, and that mode decides whether the staging retry, the registry refresh
 * and the activity report run. Slow callbacks go through UiTask, while mode changes and navigation
 * stay on the UI thread.
 */
#include "screens/meltaris_app.h"

#include "screens/dental/dental_contribution_scope.h"
#include "screens/dental/dental_contribution_scopes.h"
#include "services/dental/dental_repository_runtime.h"

#include "screens/settings/clinic_key_rotation_tile.h"
#include "screens/settings/device_roster_section.h"

#include "screens/attachment_recovery/media_recovery_review_screen.h"
#include "screens/backup/backup_settings_tiles.h"
#include "screens/privacy/privacy_routes.h"
#include "screens/component_gallery_screen.h"
#include "screens/front_desk/todays_appointments_screen.h"
#include "theme/app_theme.h"
#include "screens/billing/billing_routes.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/clinical_document_routes.h"
#include "screens/directory/admin_dashboard_screen.h"
#include "screens/directory/patient_directory_routes.h"
#include "screens/sync_diagnostics/sync_diagnostics_screen.h"
#include "screens/account_deletion_help.h"
#include "screens/auth_wrapper.h"
#include "screens/clinic_users_screen.h"
#include "services/clinic_users/clinic_user_store.h"
#include "screens/clinic_sign_in_gate.h"
#include "screens/floating_widget_screen.h"
#include "screens/home_screen.h"
#include "screens/shell_widgets.h"
#include "screens/sync_setup_screen.h"
#include "screens/settings/doctor_setup_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "screens/tutorial_screen.h"
#include "services/home/home_dashboard_data.h"
#include "services/home/home_visit_figures.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_label.h"
#include "screens/patients/patient_routes.h"
#include "screens/note_templates/note_template_routes.h"
#include "screens/problem_list/problem_list_wiring.h"
#include "screens/visits/visit_screens_wiring.h"
#include "screens/prescriptions/drug_catalogue_settings_tile.h"
#include "screens/prescriptions/prescription_routes.h"
#include "services/prescriptions/drug_database_service.h"
#include "screens/messaging/messaging_dashboards_screen.h"
#include "screens/messaging/messaging_routes.h"
#include "screens/front_desk/opd_queue_screen.h"
#include "screens/stock/stock_routes.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "runtime/ui_task.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QEvent>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// A route whose screen belongs to a later part of the application.
// What staff call the place a route or a home card leads to, for a page that is not in this
// version yet; the route itself is the program's own name and never shown.
QString placeInClinicWords(const QString& route)
{
    // Keys match exactly, leading slash included, because both route names and home card names
    // arrive here: "billing" is a card, "/refer-setup" a route. A name without an entry gets the
    // general phrase below, so an internal name never reaches the screen.
    static const QHash<QString, QString> names{
        {QStringLiteral("queue"), QStringLiteral("The patient queue")},
        {QStringLiteral("todays-appointments"), QStringLiteral("Today's appointments")},
        {QStringLiteral("messaging"), QStringLiteral("Patient communication")},
        {QStringLiteral("billing"), QStringLiteral("Billing")},
        {QStringLiteral("/doctor-setup"), QStringLiteral("The doctor profile")},
        {QStringLiteral("/recall-all"), QStringLiteral("Recalls")},
        {QStringLiteral("/recall-five-star"), QStringLiteral("Five-star review requests")},
        {QStringLiteral("/recall-message-setup"), QStringLiteral("Recall messages")},
        {QStringLiteral("/refer-setup"), QStringLiteral("Referrals")},
        {QStringLiteral("/sync-diagnostics"), QStringLiteral("Sync details")},
        {QStringLiteral("five-star-patients"), QStringLiteral("Five-star patients")},
        {QStringLiteral("todays-birthdays"), QStringLiteral("Today's birthdays")},
    };
    return names.value(route, QStringLiteral("This part of Halvyra"));
}

// Stands in for a page that cannot be built. The text shown uses the clinic's words, while the
// "route" property keeps the exact name asked for, so the page can still be identified.
QWidget* laterScreen(const QString& route)
{
    QWidget* page = ShellWidgets::notInThisBuild(placeInClinicWords(route));
    page->setProperty("route", route);
    return page;
}

// The staging retry a confirmed pass asks for. It is posted below the priority of a widget's
// update request, so that it is delivered after the frame that pass asked for has been drawn.
QEvent::Type stagingRetryEvent()
{
    // Registered once per process. The static keeps the number stable, so the type posted by
    // takeMode() and eventFilter() equals the one event() compares with; registering on each call
    // would give a new number every time.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

// These names are the gate for the second half of buildRoute() and for home cards, which
// openFromHome() matches as "/" plus the card's name. The list is not every route that opens:
// buildRoute() asks the note template and privacy routes before it looks here. A new route handled
// below that check must be added here, or it comes back as null.
const QStringList& MeltarisApp::routeNames()
{
    static const QStringList names{
        QStringLiteral("/"),
        QStringLiteral("/home"),
        QStringLiteral("/setup"),
        QStringLiteral("/doctor-setup"),
        QStringLiteral("/recall-all"),
        QStringLiteral("/recall-five-star"),
        QStringLiteral("/desktop-widget"),
        QStringLiteral("/recall-message-setup"),
        QStringLiteral("/refer-setup"),
        QStringLiteral("/sync-diagnostics"),
        QStringLiteral("/design-gallery"),
        QStringLiteral("/billing"),
        QStringLiteral("/register-patient"),
        QStringLiteral("/clinical-search"),
        QStringLiteral("/todays-appointments"),
        QStringLiteral("/queue"),
        QStringLiteral("/booking-requests"),
        QStringLiteral("/reschedule-notices"),
    };
    return names;
}

// Static, and it fills the registry shared by the whole process, so it needs no MeltarisApp. The
// tile builders run later, when a Settings page asks for them; each therefore captures its
// services by value and not through `callbacks`, which may be gone by then.
void MeltarisApp::installSettingsTiles(const Callbacks& callbacks)
{
    // The Settings page's slots whose screens are part of this build.
    SettingsTileRegistry& tiles = SettingsTileRegistry::shared();
    tiles.fillWithRoute(QStringLiteral("note-templates"),
                        QStringLiteral("Prompt sheets used from a visit note. Edit the shipped ones or write your own."),
                        QStringLiteral("/note-templates"));
    // The builder shares ownership of the catalogue, which keeps the reference passed to the tile
    // valid for as long as the registry holds the builder.
    if (const std::shared_ptr<DrugDatabaseService> drugCatalogue = callbacks.drugCatalogue)
        tiles.fill(QStringLiteral("medicine-catalogue"), [drugCatalogue](const SettingsTileContext& context) -> QWidget* {
            return new DrugCatalogueSettingsTile(context.page, *drugCatalogue);
        });
    // A default port replaces a missing one, so the two builders below can dereference `roster`
    // without a test.
    const std::shared_ptr<const DeviceRosterPort> roster =
        callbacks.deviceRoster ? callbacks.deviceRoster : std::make_shared<const DeviceRosterPort>();
    tiles.fill(QStringLiteral("rotate-clinic-key"), [roster](const SettingsTileContext& c) -> QWidget* {
        return ClinicKeyRotationTile::build(c, *roster);
    });
    tiles.fill(QStringLiteral("device-roster"), [roster](const SettingsTileContext& c) -> QWidget* {
        return new DeviceRosterSection(*roster, c.page);
    });
    BackupSettingsTiles::install(tiles, callbacks.backup);
    tiles.fill(QStringLiteral("attachment-recovery"), [services = callbacks.attachmentRecovery](const SettingsTileContext& c) -> QWidget* {
        // The click handler can run after the Settings page has been destroyed, so the page is
        // held by QPointer and tested first.
        QPointer<SettingsScreen> page(c.page);
        const auto push = c.push;
        QWidget* tile = c.page->buildSettingTile(
            QStringLiteral("Inspect uncertain attachment versions before choosing a new current version. Administrator "
                           "and doctor checks apply. PDF recovery preview is not yet available."),
            ClinicalIcon::warningAmber, MediaRecoveryReviewScreen::kTitle, [page, push, services] {
                // Checked again at the click: the enabled state set below is only a snapshot from
                // when the tile was built, and a backup or Drive job may have started since.
                if (!page || page->state().backupBusy || page->state().driveBusy)
                    return;
                // The lifecycle is asked for at each click and not when the tile is built, so the
                // decision rests on the session current at that moment. The tests before the call
                // guard against absent services and an empty function.
                const auto lifecycle = services && services->registryLifecycle ? services->registryLifecycle() : nullptr;
                if (!page->environment().registryRuntime || !services || !services->complete() || !lifecycle) {
                    page->showStatus(QStringLiteral("Recovery review requires an authorized registry clinic session."),
                                     ClinicalStatusTone::warning);
                    return;
                }
                // The screen is created only when there is something to push it, since otherwise
                // nothing would take ownership of it.
                if (push)
                    push(new MediaRecoveryReviewScreen(lifecycle, *services));
            });
        tile->setEnabled(!c.page->state().backupBusy && !c.page->state().driveBusy);
        return tile;
    });
    PrivacyRoutes::installSettingsTiles();
    StockRoutes::installSettingsTiles(callbacks.stock);
}

// The order matters. Launchers and Settings tiles are installed before any page exists, the dental
// runtime is filled in before its publication is read, and the navigator is created before the
// root route is pushed on it. Application events are hooked up last.
MeltarisApp::MeltarisApp(Callbacks callbacks, QWidget* parent) : QWidget(parent), _callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("meltaris-app"));
    // Billing needs both the service and its host. With either one absent the launchers are
    // cleared, which also drops whatever an earlier instance had plugged in, as they are shared by
    // the process.
    if (_callbacks.billing && _callbacks.billingHost)
        BillingRoutes::plugLaunchers(_callbacks.billing, *_callbacks.billingHost);
    else
        BillingRoutes::plugLaunchers(nullptr);
    VisitScreensWiring::plugLaunchers(_callbacks.visits);
    PrescriptionRoutes::install(_callbacks.prescriptions);
    ClinicalDocumentRoutes::installLaunchers(_callbacks.documents);
    ProblemListWiring::plugLaunchers(_callbacks.problems);
    MessagingRoutes::plugLaunchers(_callbacks.messaging);
    installSettingsTiles(_callbacks);
    // Stored back into the callbacks, so the scopes always have a publication to follow and
    // callbacks() reports the runtime actually in use.
    if (!_callbacks.dentalRuntime)
        _callbacks.dentalRuntime = std::make_shared<DentalRepositoryRuntime>();
    _dentalScopes = std::make_unique<DentalContributionScopes>(this, _callbacks.dentalRuntime->publication());
    _navigator = new ClinicalNavigator;
    auto* escape = new ClinicalEscapeIsBack(_navigator, _navigator);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The staff sign-in covers every route, the access gate's own views included.
    layout->addWidget(_callbacks.accessGate ? static_cast<QWidget*>(ClinicSignInGate::aboveNavigator(escape)) : escape);
    // This page stays at the bottom of the stack: a routeCount() of 1 means that nothing covers
    // it, which buildHome() and returnToGate() both rely on.
    _navigator->push(buildRoute(QStringLiteral("/")));
    if (qApp) {
        // Installed on the application and not on this widget, because the mouse presses and the
        // window's update requests that eventFilter() looks for are delivered to other objects.
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, &MeltarisApp::handleApplicationState);
        // The program closing is the detach: what Drive has not sent yet is flushed once more.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            // Called directly and not through UiTask, since the event loop is ending and a
            // background task might not get to finish. An exception must not leave a slot, and a
            // failed flush must not stop the program from closing.
            if (_callbacks.flushDrive) {
                try {
                    _callbacks.flushDrive();
                } catch (...) {
                }
            }
        });
    }
}

MeltarisApp::~MeltarisApp()
{
    // The hub's billing and review-queue entries held this program's services.
    BillingRoutes::plugLaunchers(nullptr);
    MessagingRoutes::plugLaunchers(nullptr);
    // The application object may already have been destroyed, in which case qApp is null.
    if (qApp)
        qApp->removeEventFilter(this);
}

// Returns a new page that the caller must push or delete, or null for an unknown name. The order
// of the tests carries meaning: the branches above the routeNames() check decide by their own
// names, and the ones below it see only listed routes and fall back to the placeholder when their
// services are absent.
QWidget* MeltarisApp::buildRoute(const QString& route)
{
    if ((route == QLatin1String("/") || route == QLatin1String("/home")) && _callbacks.accessGate) {
        AuthWrapper::Options options;
        options.environment = _callbacks.accessGate;
        QPointer<MeltarisApp> self(this);
        auto apply = _callbacks.applyRuntimeAuthorization;
        // The authorization runs on whatever thread the gate calls from, and only then is the mode
        // posted to the UI thread. If `apply` throws, nothing is posted and the old mode stays.
        // The application object is the receiver because this widget may be destroyed in the
        // meantime; `self` is tested on the UI thread, where that test is reliable.
        options.applier = [apply, self](std::optional<ClinicOperatingMode> mode) {
            if (apply)
                apply(mode);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, mode] {
                    if (self)
                        self->takeMode(mode);
                },
                Qt::QueuedConnection);
        };
        options.buildHome = [this] { return buildHome(); };
        options.buildSetup = [this] { return buildSetup(); };
        options.subscribeGenerationChanges = _callbacks.subscribeGenerationChanges;
        options.unsubscribeGenerationChanges = _callbacks.unsubscribeGenerationChanges;
        options.signInAgain = _callbacks.signInAgain;
        auto* gate = new AuthWrapper(std::move(options));
        gate->setProperty("route", route);
        connect(gate, &AuthWrapper::firstPainted, this, &MeltarisApp::gateFirstPainted);
        return gate;
    }
    // Without an access gate this route is not taken here and goes on to the checks below.
    if (route == QLatin1String("/desktop-widget") && _callbacks.accessGate) {
        auto* widget = new FloatingWidgetScreen(_callbacks.figures);
        widget->setProperty("route", route);
        return widget;
    }
    if (route == QLatin1String("/") || route == QLatin1String("/home")) {
        // The program always gives the gate its environment; without one nothing opens.
        auto* state = new ClinicalStateView(ClinicalStateKind::recoverableError,
                                            QStringLiteral("This device's access check could not start"));
        state->setMessage(QStringLiteral("Close Halvyra and open it again. No clinic records are shown until this "
                                         "device's access has been checked."));
        auto* page = new ClinicalScaffold(state);
        page->setProperty("route", route);
        return page;
    }
    if (route == QLatin1String("/setup")) {
        QWidget* setup = buildSetup();
        setup->setProperty("route", route);
        return setup;
    }
    // Asked for every route that has got this far; a null result means the name is not one of its
    // own, and the search goes on.
    if (QWidget* page = NoteTemplateRoutes::build(route, _callbacks.noteTemplates)) {
        page->setProperty("route", route);
        return page;
    }
    if (route == QLatin1String("/design-gallery")) {
        auto* gallery = new ComponentGalleryScreen(AppTheme::of(this).isDark());
        gallery->setProperty("route", route);
        return gallery;
    }
    if (PrivacyRoutes::names().contains(route)) {
        // Without services the pages are built over an empty set. A null page becomes the
        // placeholder, so a privacy name is never reported to the caller as unknown.
        QWidget* page = PrivacyRoutes::build(route, _callbacks.privacy ? *_callbacks.privacy : PrivacyScreensServices{});
        if (!page)
            return laterScreen(route);
        page->setProperty("route", route);
        return page;
    }
    // Null tells pushNamed() that the name is unknown. Every name that passes this line ends in a
    // page, if only the placeholder.
    if (!routeNames().contains(route))
        return nullptr;
    if (route == BillingRoutes::dashboardRoute())
        return _callbacks.billing && _callbacks.billingHost ? BillingRoutes::dashboard(*_callbacks.billing, *_callbacks.billingHost)
                                                             : laterScreen(route);
    if (route == QLatin1String("/queue")) {
        if (!_callbacks.queue)
            return laterScreen(route);
        auto* queue = new OpdQueueScreen(*_callbacks.queue);
        queue->setProperty("route", route);
        return queue;
    }
    // The messaging menu's "Requests by WhatsApp", "Reschedule notices", the two recall
    // campaigns and the recall and referral message setups by their routes.
    static const QHash<QString, QString> messagingTiles{{QStringLiteral("/booking-requests"), QStringLiteral("booking_qr")},
                                                        {QStringLiteral("/reschedule-notices"), QStringLiteral("reschedule")},
                                                        {QStringLiteral("/recall-all"), QStringLiteral("recall")},
                                                        {QStringLiteral("/recall-five-star"), QStringLiteral("review_referral")},
                                                        {QStringLiteral("/recall-message-setup"), QStringLiteral("recall_message_setup")},
                                                        {QStringLiteral("/refer-setup"), QStringLiteral("refer_setup")}};
    // Translates the route into the messaging tile's id. For example, "/recall-five-star" asks for
    // "review_referral"; with no messaging services, or no page for that id, the placeholder reads
    // "Five-star review requests".
    if (messagingTiles.contains(route)) {
        const QString tile = messagingTiles.value(route);
        QWidget* page = _callbacks.messaging ? MessagingRoutes::build(tile, *_callbacks.messaging) : nullptr;
        if (!page)
            return laterScreen(route);
        page->setProperty("route", route);
        return page;
    }
    if (route == QLatin1String("/doctor-setup")) {
        DoctorSetupScreen::Options options;
        options.environment = _callbacks.settings ? *_callbacks.settings : SettingsEnvironment{};
        // The close callback has to be set before the screen exists, so it captures a shared slot
        // that is filled right after construction. The slot is a QPointer: once the screen or the
        // navigator is gone, closing does nothing.
        auto shown = std::make_shared<QPointer<DoctorSetupScreen>>();
        QPointer<ClinicalNavigator> nav(_navigator);
        // Pops the route belonging to this screen and not simply the top one, so that another page
        // lying above it is not closed by mistake.
        options.close = [shown, nav] {
            if (*shown && nav)
                nav->popRouteOf(shown->data(), std::nullopt);
        };
        auto* screen = new DoctorSetupScreen(std::move(options));
        *shown = screen;
        screen->setProperty("route", route);
        return screen;
    }
    if (route == QLatin1String("/todays-appointments")) {
        if (!_callbacks.todaysAppointments)
            return laterScreen(route);
        // With the application's dental core contribution (what its scope carries now).
        auto* page = new TodaysAppointmentsScreen(*_callbacks.todaysAppointments, DentalCoreContributionScope::of(this));
        page->setProperty("route", route);
        return page;
    }
    if (PatientRoutes::names().contains(route)) {
        QWidget* page = PatientRoutes::build(route, _callbacks.patients);
        page->setProperty("route", route);
        return page;
    }
    if (route == QLatin1String("/sync-diagnostics")) {
        // The screen itself shows "Admin access required" on a clinic device.
        if (!_callbacks.syncDiagnostics)
            return laterScreen(route);
        auto* page = new SyncDiagnosticsScreen(*_callbacks.syncDiagnostics);
        page->setProperty("route", route);
        return page;
    }
    // Reached by listed routes that no branch above has taken.
    return laterScreen(route);
}

// When the result is false nothing was pushed and `onPopped` will not run, so a caller that shows
// something else instead must pass its callback on again.
bool MeltarisApp::pushNamed(const QString& route, ClinicalNavigator::PopCallback onPopped)
{
    QWidget* page = buildRoute(route);
    if (!page)
        return false;
    _navigator->push(page, std::move(onPopped));
    return true;
}

// The callback is copied so that the worker does not touch this widget's members. An empty one
// counts as success.
void MeltarisApp::applyAuthorization(std::optional<ClinicOperatingMode> mode, std::function<void(std::exception_ptr)> done)
{
    auto apply = _callbacks.applyRuntimeAuthorization;
    UiTask::run(
        this, [apply, mode] {
            if (apply)
                apply(mode);
        },
        [this, mode, done](UiTask::Outcome<void> outcome) {
            // The mode is taken before `done` runs, so a caller told of success already sees it in
            // currentMode(). After a failure the previous mode stays, and `done` still runs with
            // the exception.
            if (outcome.ok())
                takeMode(mode);
            if (done)
                done(outcome.failure);
        });
}

void MeltarisApp::takeMode(std::optional<ClinicOperatingMode> mode)
{
    // Signals only a real change. If `registryGoverned` is confirmed twice, modeChanged() is
    // emitted once, but the retry below is still arranged both times.
    if (_mode != mode) {
        _mode = mode;
        Q_EMIT modeChanged();
    }
    // Every confirmed pass, also one that keeps the mode, retries the adoptions of recovered
    // attachments that a crash left staged, once the frame showing the pass has been drawn.
    if (mode != ClinicOperatingMode::registryGoverned || !_callbacks.retryMediaRecoveryAdoptionStaging)
        return;
    // The window's next update request draws that frame; the retry is posted from it, so it runs
    // once the frame is done. A window not shown draws nothing: the retry is posted at once.
    QWidget* frame = window();
    // The flag is set before update() asks for the frame, and eventFilter() waits for it. update()
    // is needed because a pass that changes nothing on screen would otherwise cause no frame.
    // Several passes before one frame share the flag and lead to a single retry.
    if (frame && frame->isVisible()) {
        _retryAfterFrame = true;
        update();
    } else {
        QCoreApplication::postEvent(this, new QEvent(stagingRetryEvent()));
    }
}

// Receives the posted retry and returns true to mark it as handled; all other events go to
// QWidget.
bool MeltarisApp::event(QEvent* event)
{
    if (event->type() != stagingRetryEvent())
        return QWidget::event(event);
    // Skipped when the mode changed again before the frame; the retry runs off the UI thread,
    // nothing waits for it and its outcome is not looked at (the review screen shows what stays).
    if (_mode == ClinicOperatingMode::registryGoverned) {
        // The callback is not tested for being empty, because takeMode() arranges the retry only
        // when it is set.
        auto retry = _callbacks.retryMediaRecoveryAdoptionStaging;
        UiTask::run(this, [retry] { retry(); }, [](UiTask::Outcome<void>) {});
    }
    return true;
}

// Follows `_paused` and not the reported state alone. Going Active, Inactive, Hidden, Active gives
// one flush at Inactive, nothing at Hidden and one resume at the end. The first Active after the
// start finds `_paused` false and does nothing.
void MeltarisApp::handleApplicationState(Qt::ApplicationState state)
{
    // A desktop reports only Active and Inactive (the window loses the focus to another program
    // and gets it back); a phone also reports Hidden and Suspended. Leaving Active, for whichever
    // state, is a pause; coming back to Active after a pause is a resume. A pause followed by a
    // deeper one (Inactive, then Hidden) is still one pause.
    if (state == Qt::ApplicationActive) {
        if (!_paused)
            return;
        _paused = false;
        resumeDentalRuntime();
        // A resume in another mode, or before the gate has reported one, leaves the registry
        // alone.
        if (_mode == ClinicOperatingMode::registryGoverned && _callbacks.refreshRegistryOnResume) {
            auto refresh = _callbacks.refreshRegistryOnResume;
            UiTask::run(this, [refresh] { refresh(); }, [](UiTask::Outcome<void>) {});
        }
        return;
    }
    if (_paused)
        return;
    _paused = true;
    flushDriveInBackground();
}

// Used for a pause, where the program keeps running. The outcome is ignored, and the copied
// callback keeps the worker away from this widget's members.
void MeltarisApp::flushDriveInBackground()
{
    if (!_callbacks.flushDrive)
        return;
    auto flush = _callbacks.flushDrive;
    UiTask::run(this, [flush] { flush(); }, [](UiTask::Outcome<void>) {});
}

void MeltarisApp::resumeDentalRuntime()
{
    if (!_callbacks.resumeDentalRuntime)
        return;
    // Runs on the UI thread in the middle of a resume: an exception let through here would also
    // skip the registry refresh that follows.
    try {
        _callbacks.resumeDentalRuntime();
    } catch (...) {
        // The workers run again at the next resume.
    }
}

// Only watches: it ends in the base class's result, so no event is held back from its receiver.
bool MeltarisApp::eventFilter(QObject* watched, QEvent* event)
{
    // The request may be delivered to the top-level widget or to its native window, so both are
    // accepted; clearing the flag at the first one keeps the second from posting another retry.
    // The filter runs before the receiver has drawn, which is why the retry is posted and not
    // called here.
    if (_retryAfterFrame && event->type() == QEvent::UpdateRequest
        && (watched == window() || (window() && watched == window()->windowHandle()))) {
        _retryAfterFrame = false;
        QCoreApplication::postEvent(this, new QEvent(stagingRetryEvent()));
    }
    // One click can pass through here several times, for the native window and then for the
    // widgets it is offered to, so the callback must be cheap and bear repeated calls.
    if (event->type() == QEvent::MouseButtonPress && _mode == ClinicOperatingMode::registryGoverned
        && _callbacks.reportUserActivity) {
        try {
            _callbacks.reportUserActivity();
        } catch (...) {
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Searches the widget tree by object name each time and keeps no pointer that could go stale. The
// result is null when no gate is in the tree, so callers must test it.
AuthWrapper* MeltarisApp::accessGate() const
{
    return findChild<AuthWrapper*>(QStringLiteral("access-gate"));
}

QWidget* MeltarisApp::buildHome()
{
    HomeScreen::Options options;
    options.data = _callbacks.home;
    options.sync = _callbacks.manualSync;
    options.subscribeAccessRequests = _callbacks.subscribeAccessRequests;
    options.unsubscribeAccessRequests = _callbacks.unsubscribeAccessRequests;
    // The home screen's callbacks may fire while this widget is being destroyed or afterwards, so
    // each one goes through this QPointer.
    QPointer<MeltarisApp> self(this);
    options.open = [self](const QString& name) {
        if (self)
            self->openFromHome(name);
    };
    options.openThen = [self](const QString& name, std::function<void()> onClosed) {
        // Adapts the plain "closed" callback to the navigator's, dropping the value a page may
        // return when it is popped.
        if (self)
            self->openFromHome(name, [onClosed = std::move(onClosed)](std::optional<QVariant>) {
                if (onClosed)
                    onClosed();
            });
    };
    options.returnToGate = [self] {
        if (self)
            self->returnToGate();
    };
    options.isForegroundAndTop = [self] {
        if (!self)
            return false;
        const bool foreground = !qApp || QGuiApplication::applicationState() == Qt::ApplicationActive;
        // One route on the stack means that only the root page is there, so home is not covered by
        // another page.
        return foreground && self->_navigator->routeCount() == 1;
    };
    options.openTutorial = [self](std::function<void()> finished) {
        if (self)
            self->openTutorial(std::move(finished));
    };
    options.bus = _callbacks.bus;
    return new HomeScreen(std::move(options));
}

// Serves both as the gate's own setup view and as the "/setup" route. Leaving through
// returnToGate() fits both: a pushed page is popped, while inside the gate there is nothing to pop
// and only the check runs again.
QWidget* MeltarisApp::buildSetup()
{
    SyncSetupScreen::Options options;
    options.services = _callbacks.setupServices;
    options.accountDeletion = _callbacks.accountDeletion;
    QPointer<MeltarisApp> self(this);
    // "/home" is the access gate: back to the root, whose gate checks the device again.
    options.replaceRoute = [self](const QString&) {
        if (self)
            self->returnToGate();
    };
    return new SyncSetupScreen(std::move(options));
}

void MeltarisApp::openTutorial(std::function<void()> finished)
{
    TutorialScreen::Options options;
    options.readLanguage = _callbacks.readTutorialLanguage;
    options.writeLanguage = _callbacks.writeTutorialLanguage;
    auto shown = std::make_shared<QPointer<TutorialScreen>>();
    QPointer<ClinicalNavigator> nav(_navigator);
    options.finish = [shown, nav, finished] {
        // Runs on a thread-pool thread while the tutorial closes at once, so `finished` must not
        // touch widgets. Its result and any exception are dropped. It may be empty, as when
        // Settings opens the tutorial.
        if (finished)
            (void)QtConcurrent::run(finished);
        if (*shown && nav)
            nav->popRouteOf(shown->data(), std::nullopt);
    };
    auto* screen = new TutorialScreen(std::move(options));
    *shown = screen;
    _navigator->push(screen);
}

QWidget* MeltarisApp::buildSettings()
{
    SettingsScreen::Options options;
    options.environment = _callbacks.settings ? *_callbacks.settings : SettingsEnvironment{};
    QPointer<MeltarisApp> self(this);
    // A route that pushNamed() does not know opens the placeholder and still counts as opened;
    // false is returned only when this widget is gone.
    options.pushRoute = [self](const QString& route) {
        if (!self)
            return false;
        if (!self->pushNamed(route))
            self->_navigator->push(laterScreen(route));
        return true;
    };
    // Takes ownership of the screen: the navigator gets it, or it is deleted here when there is no
    // navigator left to push it on.
    options.push = [self](QWidget* screen) {
        if (self)
            self->_navigator->push(screen);
        else
            delete screen;
    };
    options.returnToRoot = [self] {
        if (self)
            self->returnToGate();
    };
    options.openTutorial = [self] {
        if (self)
            self->openTutorial(nullptr);
    };
    options.openClinicUsers = [self] {
        if (self)
            self->_navigator->push(new ClinicUsersScreen(&ClinicUserStore::shared(), nullptr));
    };
    return new SettingsScreen(std::move(options));
}

void MeltarisApp::openFromHome(const QString& name, ClinicalNavigator::PopCallback onPopped)
{
    // A leading slash marks a route, anything else a card name. `onPopped` is passed as a copy, so
    // it is still there for the placeholder when pushNamed() returns false.
    if (name.startsWith(QLatin1Char('/'))) {
        if (!pushNamed(name, onPopped))
            _navigator->push(laterScreen(name), onPopped);
        return;
    }
    if (name == QLatin1String("settings")) {
        _navigator->push(buildSettings(), onPopped);
        return;
    }
    if (name == QLatin1String("store-room")) {
        _navigator->push(_callbacks.stock ? StockRoutes::page(_callbacks.stock) : laterScreen(name), onPopped);
        return;
    }
    // "Patient communication" opens the messaging menu; its tiles whose screens are not part
    // of this build open the placeholder page.
    if (name == QLatin1String("messaging")) {
        // The builder holds its own share of the messaging services and uses them when a tile is
        // opened, which may be long after this call.
        _navigator->push(new MessagingDashboardsScreen([env = _callbacks.messaging](const MessagingDashboardsScreen::Tile& tile) -> QWidget* {
            if (QWidget* page = env ? MessagingRoutes::build(tile.id, *env) : nullptr)
                return page;
            return laterScreen(tile.title);
        }),
                         onPopped);
        return;
    }
    // "Search" opens the clinical search; "Patients" the patient directory, whose five-star and
    // birthday lists open what this build has under those names.
    if (name == QLatin1String("search")) {
        pushNamed(QStringLiteral("/clinical-search"), onPopped);
        return;
    }
    if (name == QLatin1String("patients")) {
        QPointer<MeltarisApp> self(this);
        _navigator->push(PatientDirectoryRoutes::build(
            _callbacks.directory, _callbacks.patients, [self](const QString& list) {
                // Any list other than "five-star" is treated as the birthday list.
                if (self)
                    self->openFromHome(list == QLatin1String("five-star") ? QStringLiteral("five-star-patients")
                                                                          : QStringLiteral("todays-birthdays"));
            }),
                         onPopped);
        return;
    }
    // The patient directory's five-star and birthday lists are the messaging queues.
    if (name == QLatin1String("five-star-patients") || name == QLatin1String("todays-birthdays")) {
        const QString tile = name == QLatin1String("five-star-patients") ? QStringLiteral("five_star") : QStringLiteral("birthdays");
        // Without messaging services or a page, control goes on past this block.
        // "five-star-patients" then fails the test below, since "/five-star-patients" is not a
        // listed route, and ends in the placeholder titled "Five-star patients".
        if (QWidget* page = _callbacks.messaging ? MessagingRoutes::build(tile, *_callbacks.messaging) : nullptr) {
            _navigator->push(page, onPopped);
            return;
        }
    }
    // Home's module cards name the module; those with a screen open it.
    if (const QString route = u'/' + name; routeNames().contains(route) && pushNamed(route, onPopped))
        return;
    // Reached by card names that have no page. A card such as "billing" does not get this far:
    // "/billing" is listed, so the line above has already pushed its page or that route's
    // placeholder.
    _navigator->push(laterScreen(name), onPopped);
}

// Pops down to the root page but never the root itself, because the gate lives there. The loop
// relies on pop() lowering routeCount() at once.
void MeltarisApp::returnToGate()
{
    while (_navigator->routeCount() > 1)
        _navigator->pop();
    // The check is asked for after the pops, when the gate is the visible page again. Without a
    // gate the root is still uncovered, but nothing is checked.
    if (AuthWrapper* gate = accessGate())
        gate->requestAccessValidation();
}
