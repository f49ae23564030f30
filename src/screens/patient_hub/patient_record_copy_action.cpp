/*
 * Exports one patient's record from a hub page and reports the outcome in a snackbar. The first
 * of() call for a number builds the action as a child of the hub and starts the capability query;
 * later calls find the same object. The _allowed and _running flags belong to the action, so they
 * outlast a single button, and refreshButton() copies them to the button built last. A press leads
 * to givePatientTheirRecord(), which hands the command to UiTask and turns the receipt into a
 * message through messageFor().
 */
#include "screens/patient_hub/patient_record_copy_action.h"

#include "runtime/ui_task.h"
#include "services/record_export/patient_record_export_command.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_snackbar.h"

#include <QWidget>

const QString PatientRecordCopyAction::kUncertain =
    QStringLiteral("Export status is uncertain. Check the chosen save location before trying again.");

PatientRecordCopyAction::PatientRecordCopyAction(QWidget* hub, QString number, std::function<bool()> canUse,
                                                 std::shared_ptr<PatientRecordExportCommand> command)
    : QObject(hub), _hub(hub), _number(std::move(number)), _canUse(std::move(canUse)),
      _command(command ? std::move(command) : PatientRecordExportCommand::production())
{
    setObjectName(QStringLiteral("patient-record-copy-action"));
}

PatientRecordCopyAction* PatientRecordCopyAction::of(QWidget* hub, const QString& patientNumber,
                                                     std::function<bool()> canUsePatient,
                                                     std::shared_ptr<PatientRecordExportCommand> command)
{
    // The number is compared too, so one hub can carry an action for each patient number. On a
    // match the arguments passed now are dropped and the first callbacks and command stay in
    // force. The class has no Q_OBJECT, hence dynamic_cast rather than qobject_cast.
    for (QObject* child : hub->children())
        if (auto* mine = dynamic_cast<PatientRecordCopyAction*>(child); mine && mine->_number == patientNumber)
            return mine;
    auto* action = new PatientRecordCopyAction(hub, patientNumber, std::move(canUsePatient), std::move(command));
    action->loadCapability();
    return action;
}

void PatientRecordCopyAction::loadCapability()
{
    QPointer<PatientRecordCopyAction> self(this);
    auto command = _command;
    UiTask::run(this, [command] { return command->canExportPatientRecord(); }, [self](UiTask::Outcome<bool> allowed) {
        if (!self)
            return;
        // A failed query counts as a refusal: _known turns true while _allowed stays false, so the
        // button remains hidden.
        self->_allowed = allowed.ok() && *allowed.value;
        self->_known = true;
        self->refreshButton();
    });
}

ClinicalButton* PatientRecordCopyAction::button()
{
    auto* b = new ClinicalButton(QStringLiteral("Give this patient their record"), ClinicalButtonVariant::secondary,
                                 [self = QPointer<PatientRecordCopyAction>(this)] {
                                     if (self)
                                         self->givePatientTheirRecord();
                                 });
    b->setIcon(ClinicalIcon::save);
    b->setObjectName(QStringLiteral("documents-record-copy"));
    b->setBusyLabel(QStringLiteral("Preparing patient record"));
    // Only the newest button is tracked; one built earlier gets no further updates.
    _button = b;
    // Applies the current flags at once, so a page rebuilt during an export gets a button that is
    // already busy.
    refreshButton();
    return b;
}

void PatientRecordCopyAction::refreshButton()
{
    if (!_button)
        return;
    _button->setVisible(_allowed);
    _button->setBusy(_running);
}

QString PatientRecordCopyAction::messageFor(const PatientRecordExportAuditReceipt& receipt, bool* error)
{
    using O = PatientRecordExportOutcome;
    *error = true;
    // The error flag starts as true, and just the two cancellations and a completed save clear it.
    // An outcome with no case here leaves the switch and is reported as uncertain, still as an
    // error.
    switch (receipt.outcome) {
    case O::denied:
        return QStringLiteral("Only a doctor can give a patient their record.");
    case O::authorizationDenied:
        return QStringLiteral("That copy was not authorized. Nothing was written.");
    case O::notFoundOrStale:
        return QStringLiteral("This patient record is no longer available. Nothing was written.");
    case O::saveCancelledBeforeGeneration:
        *error = false;
        return QStringLiteral("The save was cancelled. No copy was prepared.");
    case O::generatedButSaveCancelled:
        *error = false;
        return QStringLiteral("The copy was prepared but not saved.");
    case O::failedSave:
        return QStringLiteral("That copy could not be written.");
    case O::failedGeneration:
        return QStringLiteral("That copy could not be prepared. Nothing was written.");
    case O::saved: {
        *error = false;
        // A missing count is treated as 0 and gives the sentence without a number. A count of 1
        // reads "Saved with 1 file", 3 reads "Saved with 3 files".
        const qint64 n = receipt.documents.value_or(0);
        if (n == 0)
            return QStringLiteral("Saved. It is not encrypted \u2014 it is theirs to keep.");
        return QStringLiteral("Saved with ") + QString::number(n) + QStringLiteral(" file")
            + (n == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(". It is not encrypted \u2014 it is theirs to keep.");
    }
    }
    return kUncertain;
}

void PatientRecordCopyAction::show(const QString& message, bool error)
{
    if (_hub)
        ClinicalSnackbar::show(_hub, message, error ? ClinicalStatusTone::danger : ClinicalStatusTone::success);
}

void PatientRecordCopyAction::givePatientTheirRecord()
{
    if (_running || !_canUse())
        return;
    _running = true;
    refreshButton();
    QPointer<PatientRecordCopyAction> self(this);
    // The task gets its own share of the command and a copy of the number, so the work does not
    // touch the action, which may be deleted with the hub meanwhile.
    auto command = _command;
    const QString number = _number;
    UiTask::run(this, [command, number] { return command->execute(number); },
                [self](UiTask::Outcome<PatientRecordExportResult> result) {
                    if (!self || !self->_hub)
                        return;
                    if (self->_canUse()) {
                        try {
                            // Rethrowing sends a failed task to the same handler as an exception
                            // raised while the message is built. Neither tells whether a file was
                            // written, so both show kUncertain instead of claiming that nothing
                            // was saved.
                            if (!result.ok())
                                std::rethrow_exception(result.failure);
                            bool error = true;
                            const QString message = messageFor(result.value->receipt, &error);
                            self->show(message, error);
                        } catch (...) {
                            self->show(kUncertain, true);
                        }
                    }
                    if (self->_canUse()) {
                        self->_running = false;
                        self->refreshButton();
                    }
                });
}
