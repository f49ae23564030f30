#include "screens/meltaris_app.h"

#include "screens/access_gate_placeholder_screen.h"
#include "screens/patients/patient_routes.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/ui_task.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

namespace {

// A route whose screen belongs to a later part of the application.
QWidget* laterScreen(const QString& route)
{
    auto* state = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Not available in this build"));
    state->setMessage(QStringLiteral("The screen for ") + route + QStringLiteral(" is not part of this build yet."));
    auto* page = new ClinicalScaffold(state);
    page->setObjectName(QStringLiteral("route-placeholder"));
    page->setProperty("route", route);
    return page;
}

}  // namespace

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
        QStringLiteral("/register-patient"),
        QStringLiteral("/clinical-search"),
    };
    return names;
}

MeltarisApp::MeltarisApp(Callbacks callbacks, QWidget* parent) : QWidget(parent), _callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("meltaris-app"));
    _navigator = new ClinicalNavigator;
    auto* escape = new ClinicalEscapeIsBack(_navigator, _navigator, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(escape);
    _navigator->push(buildRoute(QStringLiteral("/")));
    if (qApp) {
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, &MeltarisApp::handleApplicationState);
    }
}

MeltarisApp::~MeltarisApp()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

QWidget* MeltarisApp::buildRoute(const QString& route)
{
    if (route == QLatin1String("/") || route == QLatin1String("/home")) {
        auto* gate = new AccessGatePlaceholderScreen(_callbacks.standIns, [this](const QString& next) { pushNamed(next); });
        gate->setProperty("route", route);
        connect(gate, &AccessGatePlaceholderScreen::firstPainted, this, &MeltarisApp::gateFirstPainted);
        return gate;
    }
    if (!routeNames().contains(route))
        return nullptr;
    if (PatientRoutes::names().contains(route)) {
        QWidget* page = PatientRoutes::build(route, PatientScreensEnvironment::current());
        page->setProperty("route", route);
        return page;
    }
    return laterScreen(route);
}

bool MeltarisApp::pushNamed(const QString& route)
{
    QWidget* page = buildRoute(route);
    if (!page)
        return false;
    _navigator->push(page);
    return true;
}

void MeltarisApp::applyAuthorization(std::optional<ClinicOperatingMode> mode, std::function<void(std::exception_ptr)> done)
{
    auto apply = _callbacks.applyRuntimeAuthorization;
    UiTask::run(
        this, [apply, mode] {
            if (apply)
                apply(mode);
        },
        [this, mode, done](UiTask::Outcome<void> outcome) {
            if (outcome.ok() && _mode != mode) {
                _mode = mode;
                Q_EMIT modeChanged();
            }
            if (done)
                done(outcome.failure);
        });
}

void MeltarisApp::handleApplicationState(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive) {
        if (_mode == ClinicOperatingMode::registryGoverned && _callbacks.refreshRegistryOnResume) {
            auto refresh = _callbacks.refreshRegistryOnResume;
            UiTask::run(this, [refresh] { refresh(); }, [](UiTask::Outcome<void>) {});
        }
        return;
    }
    if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden) {
        if (_callbacks.flushDrive) {
            auto flush = _callbacks.flushDrive;
            UiTask::run(this, [flush] { flush(); }, [](UiTask::Outcome<void>) {});
        }
    }
}

bool MeltarisApp::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && _mode == ClinicOperatingMode::registryGoverned
        && _callbacks.reportUserActivity) {
        try {
            _callbacks.reportUserActivity();
        } catch (...) {
        }
    }
    return QWidget::eventFilter(watched, event);
}
