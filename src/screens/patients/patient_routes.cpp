#include "screens/patients/patient_routes.h"

#include "screens/dental/dental_contribution_scope.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patients/clinical_search_screen.h"
#include "screens/patients/patient_registration_screen.h"
#include "runtime/ui_task.h"
#include "widgets/clinical/clinical_navigator.h"

const QStringList& PatientRoutes::names()
{
    static const QStringList routes{QStringLiteral("/register-patient"), QStringLiteral("/clinical-search")};
    return routes;
}

QWidget* PatientRoutes::build(const QString& route, const PatientScreensEnvironment& env)
{
    if (route == QLatin1String("/register-patient"))
        return new PatientRegistrationScreen(env);
    if (route == QLatin1String("/clinical-search")) {
        auto* screen = new ClinicalSearchScreen(env);
        QObject::connect(screen, &ClinicalSearchScreen::patientOpened, screen,
                         [screen, env](const QString& id) { openPatient(screen, id, env); });
        return screen;
    }
    return nullptr;
}

void PatientRoutes::openPatient(QWidget* context, const QString& patientId, const PatientScreensEnvironment& env)
{
    // The record hub reads the patient itself (by any spelling of the number) and shows its own
    // loading, not-found and unavailable views. The write path is put in place first, so that the
    // binding the hub pins is the one its writes will find. The hub is handed the dental core
    // contribution in scope above the opening screen.
    auto dentalCore = DentalCoreContributionScope::of(context);
    auto prepare = env.hub.prepareWrites;
    UiTask::run(
        context,
        [prepare] {
            if (prepare)
                prepare();
        },
        [context, patientId, env, dentalCore](UiTask::Outcome<void>) {
            if (ClinicalNavigator* nav = ClinicalNavigator::of(context))
                nav->push(new PatientDetailScreen(env, patientId, dentalCore));
        });
}
