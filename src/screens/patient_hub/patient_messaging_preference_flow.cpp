/*
 * Runs in three steps: start reads the opt-out state in a task, confirm asks about the opposite
 * state, and change writes the answer in a second task. The patient's number is handed from step
 * to step and not stored in the object. Callbacks hold a QPointer to the flow, because it may be
 * destroyed while a task runs or the dialog is open. Failures of both tasks meet in reportFailure,
 * which sorts them by type.
 */
#include "screens/patient_hub/patient_messaging_preference_flow.h"

#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/outreach/messaging_consent_unavailable.h"
#include "widgets/clinical/clinical_dialog.h"

#include <QDebug>
#include <QPointer>

PatientMessagingPreferenceFlow::PatientMessagingPreferenceFlow(PatientHubHooks hooks, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks))
{
}

void PatientMessagingPreferenceFlow::reportFailure(const std::exception_ptr& failure, const QString& unavailable,
                                                   const char* step)
{
    // Rethrowing is the way to sort an exception_ptr by type. The specific handler has to come
    // before the catch-all. A read or write function that is not set also ends in the first
    // branch, as the tasks throw that same type for it.
    try {
        std::rethrow_exception(failure);
    } catch (const MessagingConsentUnavailable&) {
        _hooks.snack(unavailable, true);
    } catch (...) {
        // Only the step and the type name are logged, so neither the exception's message nor the
        // patient's number is written out.
        qWarning().noquote() << QStringLiteral("PatientDetail: messaging preference ") + QLatin1String(step)
                                    + QStringLiteral(" failed (") + HalvyraError::typeNameOf(failure) + QStringLiteral(").");
    }
}

void PatientMessagingPreferenceFlow::start(const QString& number)
{
    if (!_hooks.usable())
        return;
    if (number.isEmpty()) {
        _hooks.snack(QStringLiteral("This patient has no mobile number."), true);
        return;
    }
    // Copied out of the environment after the usable check, so that the task works on its own copy
    // and does not reach into this object.
    auto isOptedOut = _hooks.env->hub.isOptedOut;
    QPointer<PatientMessagingPreferenceFlow> self(this);
    UiTask::run(
        this,
        [isOptedOut, number] {
            // A missing function counts as an unreadable list. Returning false instead would
            // present the patient as open to messages.
            if (!isOptedOut)
                throw MessagingConsentUnavailable();
            return isOptedOut(number);
        },
        [self, number](UiTask::Outcome<bool> outcome) {
            if (!self)
                return;
            if (!outcome.ok()) {
                // An unreadable list never reads as "may be messaged".
                self->reportFailure(outcome.failure,
                                    QStringLiteral("Messaging preferences are unreadable; sending is blocked until they are repaired."),
                                    "read");
                return;
            }
            // Asked again because the answer may have changed while the read was running.
            if (self->_hooks.usable())
                self->confirm(number, *outcome.value);
        });
}

// The dialog's result is the new "stop" flag, the reverse of the current state. For a patient who
// is opted out, the confirm button returns false, and change(number, false) then picks allowAgain.
void PatientMessagingPreferenceFlow::confirm(const QString& number, bool optedOut)
{
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("consent-cancel"));
    auto* confirm = optedOut ? new ClinicalButton(QStringLiteral("Start messaging again"), ClinicalButtonVariant::primary)
                             : new ClinicalButton(QStringLiteral("Stop messaging"), ClinicalButtonVariant::destructive);
    confirm->setObjectName(QStringLiteral("consent-confirm"));
    QPointer<PatientMessagingPreferenceFlow> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, optedOut ? QStringLiteral("This patient is not being messaged") : QStringLiteral("Stop messaging this patient?"),
        optedOut ? ClinicalDialogKind::information : ClinicalDialogKind::destructive, {cancel, confirm},
        optedOut ? QStringLiteral("Recalls, birthday greetings and reminders skip this patient. Messages you send from "
                                  "their own screen still go through.")
                 : QStringLiteral("They will be skipped by every recall, birthday greeting and reminder from now on. "
                                  "Record this whenever a patient asks, even casually: a patient who is messaged after "
                                  "asking you to stop is the one who reports the number."),
        nullptr, [self, number](std::optional<QVariant> result) {
            // The test is for a valid value, not a true one: false is a real answer meaning "start
            // again". Cancel returns an invalid QVariant and so changes nothing, as does a dialog
            // closed without a result.
            if (!self || !result || !result->isValid() || !self->_hooks.usable())
                return;
            self->change(number, result->toBool());
        });
    // The actions are attached only now because they need the dialog, which in turn needed the
    // buttons. The QPointer turns a press after the dialog is gone into a null that popWith
    // ignores.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant()); });
    confirm->setOnPressed([d, optedOut] { PatientHubWidgets::popWith(d, QVariant(!optedOut)); });
    // Keyboard use starts on the choice that changes nothing.
    cancel->setFocus(Qt::OtherFocusReason);
}

// Reads the environment without a check of its own, so the caller must have tested usable() just
// before, as the dialog callback does.
void PatientMessagingPreferenceFlow::change(const QString& number, bool stop)
{
    auto write = stop ? _hooks.env->hub.optOut : _hooks.env->hub.allowAgain;
    QPointer<PatientMessagingPreferenceFlow> self(this);
    UiTask::run(
        this,
        [write, number] {
            if (!write)
                throw MessagingConsentUnavailable();
            write(number);
        },
        [self, stop](UiTask::Outcome<void> outcome) {
            if (!self)
                return;
            if (!outcome.ok()) {
                self->reportFailure(outcome.failure, QStringLiteral("Messaging preferences are unreadable; no change was saved."),
                                    "save");
                return;
            }
            self->_hooks.snack(stop ? QStringLiteral("This patient will not be messaged.")
                                    : QStringLiteral("This patient can be messaged again."));
        });
}
