#include "screens/patients/patient_routes.h"

#include "screens/patients/clinical_search_screen.h"
#include "screens/patients/edit_patient_screen.h"
#include "screens/patients/patient_registration_screen.h"
#include "services/patients/patient_records.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "runtime/ui_task.h"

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
    if (!env.records)
        return;
    auto records = env.records;
    UiTask::run(
        context,
        [records, patientId]() -> std::optional<JsonObject> {
            PatientRecords* r = records();
            // A list may hand over any spelling of the number: the record hub reads by alias.
            return r ? r->reader().getPatientByAlias(patientId) : std::nullopt;
        },
        [context, patientId, env](UiTask::Outcome<std::optional<JsonObject>> outcome) {
            if (!outcome.ok() || !*outcome.value) {
                ClinicalSnackbar::show(context, QStringLiteral("This patient record could not be opened."), ClinicalStatusTone::danger);
                return;
            }
            if (ClinicalNavigator* nav = ClinicalNavigator::of(context)) {
                const JsonObject& row = **outcome.value;
                const QString number = row.contains(QStringLiteral("patient_number"))
                                           ? row.value(QStringLiteral("patient_number")).toString()
                                           : patientId;
                nav->push(new EditPatientScreen(number, row, env));
            }
        });
}
