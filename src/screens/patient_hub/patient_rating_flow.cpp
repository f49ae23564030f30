/*
 * Collects one to five stars in a dialog and stores them in a background task. The chosen count
 * lives in a shared integer that the star buttons, the save action and the dialog's callback all
 * hold. After the dialog, save first asks for a write binding and only then starts the task. The
 * _open flag spans this whole path, so each way out that leaves the flow alive has to clear it, or
 * no further rating could be started.
 */
#include "screens/patient_hub/patient_rating_flow.h"

#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patients/patient_screens_environment.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QDebug>
#include <QPointer>
#include <QVBoxLayout>

PatientRatingFlow::PatientRatingFlow(PatientHubHooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {}

void PatientRatingFlow::start(const QString& name, const QString& mobile)
{
    if (!_hooks.usable() || _open)
        return;  // one rating at a time
    // Stays set after the dialog closes while a save is still running, so a second rating cannot
    // overtake the first.
    _open = true;
    // Shared ownership, because the button handlers and the callback run after this function has
    // returned. Zero means that nothing is chosen yet.
    auto stars = std::make_shared<int>(0);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    QList<QWidget*> starButtons;
    QList<ClinicalButton*> buttons;
    for (int k = 1; k <= 5; ++k) {
        auto* star = new ClinicalButton(QStringLiteral("\u2606"), ClinicalButtonVariant::quiet);
        const QString word = k == 1 ? QStringLiteral("star") : QStringLiteral("stars");
        star->setToolTip(QString::number(k) + u' ' + word);
        star->setAccessibleName(QStringLiteral("Rate ") + QString::number(k) + u' ' + word);
        star->setObjectName(QStringLiteral("rating-star-") + QString::number(k));
        buttons << star;
        starButtons << star;
    }
    column->addWidget(ClinicalWrapLayout::hostOf(starButtons, 4, 4), 0, Qt::AlignHCenter);
    auto* chip = new ClinicalStatusChip(PatientHubRules::ratingVerdict(0), ClinicalStatusTone::neutral);
    chip->setObjectName(QStringLiteral("rating-verdict"));
    column->addWidget(chip, 0, Qt::AlignHCenter);
    auto* skip = new ClinicalButton(QStringLiteral("Skip"), ClinicalButtonVariant::secondary);
    skip->setObjectName(QStringLiteral("rating-skip"));
    auto* saveButton = new ClinicalButton(QStringLiteral("Save rating"), ClinicalButtonVariant::primary);
    saveButton->setObjectName(QStringLiteral("rating-save"));
    QPointer<ClinicalButton> saveHandle(saveButton);
    // "Save rating" has no action, and so is disabled, until a star is chosen.
    auto savePress = std::make_shared<std::function<void()>>();
    auto refresh = [stars, buttons, chip, saveHandle, savePress] {
        for (int k = 1; k <= buttons.size(); ++k) {
            // With three stars chosen, buttons 1 to 3 show a filled star and 4 and 5 an outline,
            // but only button 3 is marked as selected, so assistive technology meets one choice
            // and not three.
            buttons[k - 1]->setLabel(k <= *stars ? QStringLiteral("\u2605") : QStringLiteral("\u2606"));
            ClinicalAccessibility::setSelected(buttons[k - 1], k == *stars);
        }
        chip->setLabel(PatientHubRules::ratingVerdict(*stars));
        // No star is neutral, 1 and 2 give a warning, 3 to 5 count as success.
        chip->setTone(*stars == 0   ? ClinicalStatusTone::neutral
                      : *stars <= 2 ? ClinicalStatusTone::warning
                                    : ClinicalStatusTone::success);
        // This copies the function savePress holds at this moment, so savePress must be filled
        // before the first refresh with a star chosen.
        if (saveHandle)
            saveHandle->setOnPressed(*stars > 0 ? *savePress : std::function<void()>());
    };
    for (int k = 1; k <= 5; ++k)
        buttons[k - 1]->setOnPressed([stars, refresh, k] {
            *stars = k;
            refresh();
        });
    QPointer<PatientRatingFlow> self(this);
    // The builder captures the local variables by reference, so it has to run before this function
    // returns. The result callback runs later and therefore captures copies.
    QWidget* route = showClinicalDialogRoute(
        [&](QWidget*) -> QWidget* {
            return new ClinicalDialog(ClinicalDialogKind::form, QStringLiteral("Rate patient session"),
                                      QStringLiteral("How was the appointment with ") + name + u'?', content,
                                      {skip, saveButton}, false);
        },
        _hooks.host, false,
        [self, stars, name, mobile](std::optional<QVariant> result) {
            if (!self)
                return;
            // Skip returns false, and a dialog closed without an answer gives no result. Both end
            // here without saving and release the flag.
            if (!result || !result->toBool() || *stars == 0 || !self->_hooks.usable()) {
                self->_open = false;
                return;
            }
            self->save(*stars, name, mobile);
        });
    QPointer<QWidget> d(route);
    // The handlers need the route, which exists only after the dialog is shown.
    skip->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(false)); });
    *savePress = [d, stars] {
        // Repeats the star check, so the dialog cannot return true with a count of zero.
        if (*stars > 0)
            PatientHubWidgets::popWith(d, QVariant(true));
    };
    // Sets the opening state: five outlines, a neutral chip and no save action. It comes after
    // savePress is assigned.
    refresh();
}

// Entered with _open still set; the flag is cleared below, either when there is no binding or when
// the task reports back.
void PatientRatingFlow::save(int stars, const QString& name, const QString& mobile)
{
    QPointer<PatientRatingFlow> self(this);
    // The binding is obtained before the write and passed along to it. Without one the rating is
    // dropped and nothing is written.
    _hooks.captureWriteBinding([self, stars, name, mobile](std::optional<LocalWriteBinding> binding) {
        if (!self)
            return;
        if (!binding) {
            self->_open = false;
            return;
        }
        auto rate = self->_hooks.env->hub.rate;
        // Read before the task starts, so the task receives a fixed copy of the number.
        const QString number = self->_hooks.patientNumber();
        const LocalWriteBinding held = *binding;
        UiTask::run(
            self.data(),
            [rate, number, name, mobile, stars, held] {
                if (!rate)
                    throw StateError(QStringLiteral("Database is not initialized."));
                rate(number, name, mobile, stars, held);
            },
            [self, stars](UiTask::Outcome<void> outcome) {
                if (!self)
                    return;
                // Cleared before the outcome is examined, so a new attempt is possible after a
                // failure as well as after a success.
                self->_open = false;
                if (!outcome.ok()) {
                    const QString type = HalvyraError::typeNameOf(outcome.failure);
                    qWarning().noquote() << QStringLiteral("PatientDetail: rating save failed (") + type + QStringLiteral(").");
                    self->_hooks.snack(QStringLiteral("This rating was not saved (") + type + QStringLiteral(")."), true);
                    return;
                }
                // The success messages and the move to the review queue depend on this check; the
                // failure above is handed on before it.
                if (!self->_hooks.usable())
                    return;
                // Only exactly five stars lead on to the review queue. Four get the same success
                // tone in the dialog but just the plain message here.
                if (stars == 5) {
                    self->_hooks.snack(QStringLiteral("Five-star rating saved and added to the review queue."));
                    self->_hooks.launch(PatientHubScreen::reviewQueue);
                } else {
                    self->_hooks.snack(QStringLiteral("Rating saved."));
                }
            });
    });
}
