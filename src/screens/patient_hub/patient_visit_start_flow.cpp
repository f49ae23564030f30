/*
 * Records a walk-in visit and opens its note. start() gathers the inputs, runs the booking as a
 * task and, on success, has the appointments reloaded and passes the new visit's id to openNote().
 * The hooks stand for the page that owns the flow, and their usable() is asked again after each
 * wait, because the page may have changed meanwhile.
 */
#include "screens/patient_hub/patient_visit_start_flow.h"

#include "runtime/clock.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patients/patient_screens_environment.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QDebug>
#include <QPointer>

PatientVisitStartFlow::PatientVisitStartFlow(PatientHubHooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {}

void PatientVisitStartFlow::start(const QString& name, const QString& mobile)
{
    if (!_hooks.usable())
        return;
    // The function, the time and the patient number are taken before the task starts, so the task
    // reads no hook and the visit keeps the time of the press.
    auto startVisit = _hooks.env->hub.startVisit;
    const auto& clock = _hooks.env->clock;
    // The environment's clock is used when there is one, otherwise the system clock.
    const ClinicDateTime now = ClinicDateTime::now(clock ? *clock : Clock::system());
    const QString number = _hooks.patientNumber();
    QPointer<PatientVisitStartFlow> self(this);
    UiTask::run(
        this,
        [startVisit, now, number, mobile, name] {
            // Throwing makes a missing function end as a failed outcome, with the same message as
            // any other failure.
            if (!startVisit)
                throw StateError(QStringLiteral("Clinic database is not ready."));
            return startVisit(now, number, mobile, name);
        },
        [self, name](UiTask::Outcome<QString> outcome) {
            if (!self || !self->_hooks.usable())
                return;
            if (!outcome.ok()) {
                // The log gets the type of the error and leaves out the patient's name, number and
                // mobile.
                qWarning().noquote() << QStringLiteral("Failed to start a visit (") + HalvyraError::typeNameOf(outcome.failure)
                                            + QStringLiteral(").");
                self->_hooks.snack(QStringLiteral("The visit could not be started. Please try again."), true);
                return;
            }
            // The reload comes first because the visit now exists even if openNote() finds no
            // navigator and returns.
            self->_hooks.reloadAppointments();
            self->openNote(*outcome.value, name);
        });
}

void PatientVisitStartFlow::openNote(const QString& visitId, const QString& name)
{
    auto* nav = _hooks.host ? ClinicalNavigator::of(_hooks.host) : nullptr;
    if (!nav)
        return;
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(PatientHubScreen::visitNote);
    PatientHubLaunch launch;
    launch.patientNumber = _hooks.patientNumber();
    launch.patientName = name;
    launch.entityId = visitId;
    launch.env = _hooks.env;
    launch.canUsePatient = _hooks.canUsePatient;
    QWidget* page = launcher.open ? launcher.open(launch) : PatientHubLaunchers::laterPage(launcher);
    // Without a page nothing is pushed, so the reload on closing does not happen either.
    if (!page)
        return;
    QPointer<PatientVisitStartFlow> self(this);
    // The note may have changed the visit, so the appointments are read once more, provided the
    // flow and its page are still usable.
    nav->push(page, [self](std::optional<QVariant>) {
        if (self && self->_hooks.usable())
            self->_hooks.reloadAppointments();
    });
}
