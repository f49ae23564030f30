/*
 * Asks for a patient's waitlist preferences in a dialog and stores them. While the dialog is open
 * its chips write straight into a shared Wish, and the note is read from its field on closing.
 * Only closing with the add button leads to join(), which obtains a write binding, runs the write
 * as a task and reports the result in a snack.
 */
#include "screens/patient_hub/patient_waitlist_flow.h"

#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patients/patient_screens_environment.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QPointer>
#include <QVBoxLayout>

PatientWaitlistFlow::PatientWaitlistFlow(PatientHubHooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {}

// The click handlers share ownership of the wish and are tied to the context widget, so they are
// disconnected when the form is destroyed.
QWidget* PatientWaitlistFlow::bandChips(const std::shared_ptr<Wish>& wish, QWidget* context)
{
    QList<QWidget*> chips;
    QList<ClinicalChoiceChip*> bands;
    // The click handler turns a chip's position back into a TimeBand, so this list must follow the
    // enum's values: position 2 is afternoon here, and a click there stores TimeBand(2).
    for (TimeBand band : {TimeBand::any, TimeBand::morning, TimeBand::afternoon, TimeBand::evening}) {
        auto* chip = new ClinicalChoiceChip(TimeBands::label(band), ClinicalIcon::none);
        chip->setCheckable(true);
        // The chip checked at first matches the default in Wish, so adding without touching the
        // chips stores what the form shows.
        chip->setChecked(band == TimeBand::any);
        chip->setObjectName(QStringLiteral("waitlist-band-") + QString::number(int(band)));
        bands << chip;
        chips << chip;
    }
    for (int i = 0; i < bands.size(); ++i)
        QObject::connect(bands[i], &QAbstractButton::clicked, context, [wish, bands, i] {
            wish->band = TimeBand(i);
            // The clicked chip is set again too: a click on the band already chosen has just
            // unchecked it, and one band must stay chosen. setChecked() does not emit clicked, so
            // this does not call itself.
            for (int j = 0; j < bands.size(); ++j)
                bands[j]->setChecked(j == i);
        });
    return ClinicalWrapLayout::hostOf(chips, 8, 8);
}

QWidget* PatientWaitlistFlow::dayChips(const std::shared_ptr<Wish>& wish, QWidget* context)
{
    QList<QWidget*> chips;
    const QStringList days{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"), QStringLiteral("Thu"),
                           QStringLiteral("Fri"), QStringLiteral("Sat"), QStringLiteral("Sun")};
    // Days count from 1 and the list from 0: day 3 takes days.at(2), "Wed", and puts 3 into the
    // set.
    for (int day = 1; day <= 7; ++day) {
        auto* chip = new ClinicalChoiceChip(days.at(day - 1), ClinicalIcon::none);
        chip->setCheckable(true);
        chip->setObjectName(QStringLiteral("waitlist-day-") + QString::number(day));
        // Days are independent, so each chip's checked state simply decides whether its number is
        // in the set. With no day checked the set stays empty and is passed on like that.
        QObject::connect(chip, &QAbstractButton::toggled, context, [wish, day](bool on) {
            if (on)
                wish->weekdays.insert(day);
            else
                wish->weekdays.remove(day);
        });
        chips << chip;
    }
    return ClinicalWrapLayout::hostOf(chips, 8, 8);
}

void PatientWaitlistFlow::start(const QString& name, const QString& mobile)
{
    if (!_hooks.usable())
        return;
    // This method returns while the dialog is still open, so the wish is shared by the chip
    // handlers and the closing callback, which keep it alive.
    auto wish = std::make_shared<Wish>();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(bandChips(wish, content));
    column->addWidget(dayChips(wish, content));
    auto* note = new ClinicalTextField(QStringLiteral("Note"));
    note->setObjectName(QStringLiteral("waitlist-note"));
    note->setHintText(QStringLiteral("Optional \u2014 anything the desk should know"));
    column->addWidget(note);
    // The field is part of the form and may be gone when the closing callback runs; the note is
    // then taken as empty.
    QPointer<ClinicalTextField> noteField(note);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("waitlist-cancel"));
    auto* add = new ClinicalButton(QStringLiteral("Add to waitlist"), ClinicalButtonVariant::primary);
    add->setObjectName(QStringLiteral("waitlist-add"));
    QPointer<PatientWaitlistFlow> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, QStringLiteral("Join the waitlist"), ClinicalDialogKind::form, {cancel, add},
        QStringLiteral("When a slot frees up, ") + name
            + QStringLiteral(" is ranked against everyone waiting. The better the preferences fit, the higher they rank."),
        content, [self, wish, noteField, name, mobile](std::optional<QVariant> result) {
            const QString typed = noteField ? noteField->text() : QString();
            // Nothing is stored when the dialog closes without a result, when Cancel returned
            // false, or when the page is no longer usable.
            if (!self || !result || !result->toBool() || !self->_hooks.usable())
                return;
            self->join(*wish, typed, name, mobile);
        });
    // The buttons get their handlers after the dialog is created because they need its pointer. It
    // is a guarded one, so it turns null if the dialog is destroyed first.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(false)); });
    add->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(true)); });
    add->setFocus(Qt::OtherFocusReason);
}

// Two waits follow, first for the binding and then for the write, so the arguments are captured by
// value: the references are not valid after this call returns.
void PatientWaitlistFlow::join(const Wish& chosen, const QString& note, const QString& name, const QString& mobile)
{
    QPointer<PatientWaitlistFlow> self(this);
    _hooks.captureWriteBinding([self, chosen, note, name, mobile](std::optional<LocalWriteBinding> binding) {
        // Without a binding nothing is written and no message is shown from here.
        if (!self || !binding)
            return;
        auto joinWaitlist = self->_hooks.env->hub.joinWaitlist;
        const QString number = self->_hooks.patientNumber();
        // The task carries its own copy of the binding, so the write is made under the one just
        // captured.
        const LocalWriteBinding held = *binding;
        UiTask::run(
            self.data(),
            [joinWaitlist, held, number, name, mobile, note, chosen] {
                // A missing function gives false, which the callback handles like a write that was
                // refused.
                return joinWaitlist && joinWaitlist(held, number, name, mobile, note, chosen.weekdays, chosen.band);
            },
            [self, name](UiTask::Outcome<bool> outcome) {
                if (!self || !self->_hooks.usable())
                    return;
                // An error and an answer of false get the same message; success needs a finished
                // task that also returned true.
                if (!outcome.ok() || !*outcome.value) {
                    self->_hooks.snack(QStringLiteral("That was not saved. Nothing was added to the waitlist."), true);
                    return;
                }
                self->_hooks.snack(name + QStringLiteral(" is on the waitlist. They will be ranked when a slot frees up."));
            });
    });
}
