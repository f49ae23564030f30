/*
 * Books a patient's next visit as a chain of callbacks: a choice sheet, a typed date if asked for,
 * the open-day chooser, a time picker when the environment has one, and then the write through
 * UiTask. The chosen date, name and mobile travel in the lambda captures, so the object keeps
 * nothing but its hooks between steps. After each dialog the callback checks that the flow still
 * exists and that the hub is usable before going on. Nothing is written until the last step, so
 * leaving the sheet, the date dialog or the day chooser without a choice books nothing.
 */
#include "screens/patient_hub/patient_follow_up_flow.h"

#include "runtime/clock.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patients/patient_screens_environment.h"
#include "utils/clinic_date_time.h"
#include "utils/date_slash_formatter.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_appointment_composer.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QDebug>
#include <QPointer>

namespace {

// The shared formatter has its own text-and-cursor pair, so the values are converted on the way in
// and out. The cursor must come back with the text, because an inserted slash moves the place
// where typing continues.
ClinicalInputFormatter dateSlashFormatter()
{
    return [](const TextEditingValue& before, const TextEditingValue& after) {
        const auto out = DateSlashFormatter::formatEditUpdate({before.text, before.cursor}, {after.text, after.cursor});
        return TextEditingValue{out.text, out.cursor};
    };
}

}  // namespace

PatientFollowUpFlow::PatientFollowUpFlow(PatientHubHooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {}

void PatientFollowUpFlow::start(const QString& name, const QString& mobile)
{
    if (!_hooks.usable())
        return;
    // The ids are data as well as names: "1", "2" and "3" are read back as the number of months.
    // An entry with another non-numeric id needs its own branch below, since toInt() would turn it
    // into 0 months.
    QList<ClinicalSheetAction> choices{
        {QStringLiteral("1"), QStringLiteral("In 1 month"), QString(), ClinicalIcon::calendarMonth, ClinicalStatusTone::info},
        {QStringLiteral("2"), QStringLiteral("In 2 months"), QString(), ClinicalIcon::calendarMonth, ClinicalStatusTone::info},
        {QStringLiteral("3"), QStringLiteral("In 3 months"), QString(), ClinicalIcon::calendarMonth, ClinicalStatusTone::info},
        {QStringLiteral("custom"), QStringLiteral("Choose a date"), QStringLiteral("Enter a specific future date"),
         ClinicalIcon::calendarToday, ClinicalStatusTone::neutral},
    };
    QPointer<PatientFollowUpFlow> self(this);
    showClinicalActionSheet(
        _hooks.host, QStringLiteral("Create next appointment"), QStringLiteral("When should ") + name + QStringLiteral(" visit next?"),
        choices, [self, name, mobile](std::optional<QVariant> choice) {
            if (!self || !choice || !self->_hooks.usable())
                return;
            const QString value = choice->toString();
            if (value == QLatin1String("custom")) {
                // A typed date that can't be used has already been reported by pickCustomDate, so
                // an empty result just ends the flow here.
                self->pickCustomDate([self, name, mobile](std::optional<QDate> date) {
                    if (self && date && self->_hooks.usable())
                        self->bookOn(*date, name, mobile);
                });
                return;
            }
            // The environment's clock is optional and the system clock stands in for it. Choosing
            // "In 2 months" arrives as "2" and becomes addMonths(now, 2); the day found is still
            // only a wish that bookOn puts to the day chooser.
            const auto& clock = self->_hooks.env->clock;
            const ClinicDateTime now = ClinicDateTime::now(clock ? *clock : Clock::system());
            self->bookOn(PatientHubRules::addMonths(now, value.toInt()).date(), name, mobile);
        });
}

// Answers through `done` on the early return as well as after the dialog. It is called with no
// date even when the flow has been destroyed meanwhile, so the callback must check its own
// captures before using them.
void PatientFollowUpFlow::pickCustomDate(std::function<void(std::optional<QDate>)> done)
{
    if (!_hooks.usable()) {
        done(std::nullopt);
        return;
    }
    auto* field = new ClinicalTextField(QStringLiteral("Date"));
    field->setObjectName(QStringLiteral("custom-date-field"));
    field->setHintText(QStringLiteral("DD/MM/YYYY"));
    field->setHelpText(QStringLiteral("Use a future date. Sunday alternatives require your choice."));
    field->setKeyboardType(ClinicalKeyboardType::number);
    field->setInputFormatters({dateSlashFormatter()});
    QPointer<ClinicalTextField> input(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("custom-date-cancel"));
    auto* use = new ClinicalButton(QStringLiteral("Use date"), ClinicalButtonVariant::primary);
    use->setObjectName(QStringLiteral("custom-date-use"));
    QPointer<PatientFollowUpFlow> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, QStringLiteral("Choose appointment date"), ClinicalDialogKind::form, {cancel, use}, QString(), field,
        [self, done](std::optional<QVariant> result) {
            // Cancel sends a null QVariant, which reads as an empty string. Cancelling, closing
            // without a result and submitting a blank field therefore take the same silent path,
            // while text that was typed but can't be used gets a message.
            const QString typed = result ? result->toString() : QString();
            if (!self || typed.isEmpty() || !self->_hooks.usable()) {
                done(std::nullopt);
                return;
            }
            const auto& clock = self->_hooks.env->clock;
            const PatientHubRules::CustomDate date = PatientHubRules::readCustomDate(typed, clock ? *clock : Clock::system());
            if (!date.date)
                self->_hooks.snack(date.error, true);
            done(date.date);
        });
    // The handlers need the dialog they close, so they are set once showClinicalDialog has
    // returned it. Dialog and field are held weakly; if the field is gone, the empty text sent
    // instead counts as a cancel.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant()); });
    use->setOnPressed([d, input] { PatientHubWidgets::popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setOnSubmitted(
        [d, input](const QString&) { PatientHubWidgets::popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setFocus(Qt::OtherFocusReason);
}

// Reads the environment without a check of its own, so callers must have confirmed that the hub is
// usable first.
void PatientFollowUpFlow::bookOn(const QDate& chosen, const QString& name, const QString& mobile)
{
    const auto& clock = _hooks.env->clock;
    const ClinicDateTime now = ClinicDateTime::now(clock ? *clock : Clock::system());
    QPointer<PatientFollowUpFlow> self(this);
    // The limit is cut to the whole minute: at 14:35:50 it is 14:35:00, so the current minute
    // itself is not before the earliest moment.
    const QDateTime earliest(now.toLocal().date(), QTime(now.toLocal().hour(), now.toLocal().minute()));
    chooseOpenAppointmentDate(_hooks.host, chosen, earliest, [self, name, mobile](std::optional<QDate> open) {
        if (!self || !open || !self->_hooks.usable())
            return;
        const QDate date = *open;
        // Both ways out of the time step share this continuation. No time is a valid answer and
        // books the day alone, unlike a missing date, which stops the flow.
        auto afterTime = [self, date, name, mobile](std::optional<QTime> time) {
            if (self && self->_hooks.usable())
                self->book(date, name, mobile, time);
        };
        if (self->_hooks.env->hub.pickTime)
            self->_hooks.env->hub.pickTime(self->_hooks.host, QTime(10, 0), QStringLiteral("Booked time (cancel to skip)"),
                                           afterTime);
        else
            afterTime(std::nullopt);
    });
}

void PatientFollowUpFlow::book(const QDate& date, const QString& name, const QString& mobile, std::optional<QTime> time)
{
    const QString timeText = ClinicalAppointmentComposer::formatTime(time);
    // The hook and the patient number are copied out first, so the task works on its own values
    // and touches neither this object nor the hub.
    auto add = _hooks.env->hub.addAppointment;
    const QString number = _hooks.patientNumber();
    QPointer<PatientFollowUpFlow> self(this);
    UiTask::run(
        this,
        [add, date, number, mobile, name, timeText] {
            // Throwing lets a missing booking hook end in the same failed outcome, log line and
            // message as a write that fails.
            if (!add)
                throw StateError(QStringLiteral("Clinic database is not ready."));
            // The day goes in as local midnight and the time separately as text, so a visit
            // without a time is not mistaken for one at 00:00.
            add(ClinicDateTime::localMidnight(date), QStringLiteral("Follow-up"), number, mobile, name, timeText);
        },
        [self, date, timeText](UiTask::Outcome<void> outcome) {
            // By now the write may have succeeded; a hub that has closed only loses the message
            // and the reload, not the appointment.
            if (!self || !self->_hooks.usable())
                return;
            if (!outcome.ok()) {
                qWarning().noquote() << QStringLiteral("Failed to schedule appointment (")
                                            + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(").");
                self->_hooks.snack(QStringLiteral("Failed to schedule appointment. Please try again."), true);
                return;
            }
            self->_hooks.snack(QStringLiteral("Next appointment scheduled for ") + PatientHubRules::dayMonthYear(date)
                               + (timeText.isEmpty() ? QString() : QStringLiteral(" at ") + timeText));
            self->_hooks.reloadAppointments();
        });
}
