/*
 * Turns one appointment row into calendar text, passes the bytes to the environment's file saver
 * and reports the result in the hub's snackbar. The task works on copies taken up front; its
 * completion speaks only if this object still exists and the hub is still usable.
 */
#include "screens/patient_hub/patient_calendar_file_action.h"

#include "runtime/clock.h"
#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/appointments/appointment_series.h"

#include <QPointer>

PatientCalendarFileAction::PatientCalendarFileAction(PatientHubHooks hooks, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks))
{
}

void PatientCalendarFileAction::save(const JsonObject& row)
{
    if (!_hooks.usable())
        return;
    // Copied out first, so the task's captures hold neither this object nor the hub's environment.
    auto clinic = _hooks.env->hub.clinicNameAndAddress;
    auto saveFile = _hooks.env->hub.saveFile;
    auto clock = _hooks.env->clock;
    QPointer<PatientCalendarFileAction> self(this);
    UiTask::run(
        this,
        [clinic, saveFile, clock, row]() {
            // Without a clinic function the name and address are empty strings, and the file is
            // still made.
            const auto [name, address] = clinic ? clinic() : std::pair<QString, QString>();
            const QString calendar = AppointmentSeries::exportOne(row, name, address, clock ? *clock : Clock::system());
            // Returned as a failed result, not thrown, so this wording reaches staff through the
            // failed case below.
            if (!saveFile)
                return ClinicalFileSaveResult::failed(QStringLiteral("Saving files is not available on this device."));
            return saveFile(calendar.toUtf8(), QStringLiteral("Save the appointment as a calendar file"),
                            PatientHubRules::calendarFileName(row), {QStringLiteral("ics")});
        },
        [self](UiTask::Outcome<ClinicalFileSaveResult> outcome) {
            if (!self || !self->_hooks.usable())
                return;
            if (!outcome.ok()) {
                self->_hooks.snack(QStringLiteral("The calendar file could not be saved (")
                                       + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(")."),
                                   true);
                return;
            }
            switch (outcome.value->status()) {
            // Closing the file chooser is the user's own choice, so it ends without a message.
            case ClinicalFileSaveStatus::cancelled:
                return;
            case ClinicalFileSaveStatus::saved:
                self->_hooks.snack(QStringLiteral("Saved. It opens in any calendar."));
                return;
            case ClinicalFileSaveStatus::failed:
                self->_hooks.snack(outcome.value->message().value_or(QString()), true);
                return;
            }
        });
}
