/*
 * Runs the booking of a series of visits as three steps, each started by the callback of the one
 * before: pick the first day, choose the rule in a dialog, then write the course. start() leads to
 * askRule(), which leads to book(). Days, names and rule travel in the callbacks, so the object
 * itself holds only its hooks. Since staff may take their time or leave between steps, the
 * callbacks check that the object still exists and that the hub can still be used.
 */
#include "screens/patient_hub/patient_course_booking_flow.h"

#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patients/patient_screens_environment.h"
#include "services/visits/appointment_database_rebound.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

PatientCourseBookingFlow::PatientCourseBookingFlow(PatientHubHooks hooks, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks))
{
}

void PatientCourseBookingFlow::start(const QString& name, const QString& mobile, QDate today)
{
    // Without a date picker the flow cannot begin, and it ends here without a message.
    if (!_hooks.usable() || !_hooks.env->hub.pickDate)
        return;
    QPointer<PatientCourseBookingFlow> self(this);
    // Example: with today at 1 March 2025 the picker opens on 8 March 2025 and accepts 1 March
    // 2025 to 1 March 2026.
    _hooks.env->hub.pickDate(_hooks.host, today.addDays(7), today, today.addDays(365),
                             QStringLiteral("First appointment of the course"),
                             [self, name, mobile](std::optional<QDate> first) {
                                 // An empty date means the picker was closed without a choice,
                                 // which ends the flow quietly.
                                 if (self && first && self->_hooks.usable())
                                     self->askRule(*first, name, mobile);
                             });
}

// The shared rule is the one source of truth. Chips and sliders write into it, and refresh() then
// repaints the labels and chips from it, so the words shown are made from the same values that are
// booked. The callbacks share ownership of the rule, which keeps it alive while the editor exists.
QWidget* PatientCourseBookingFlow::ruleEditor(const std::shared_ptr<Rule>& rule)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* daily = new ClinicalChoiceChip(QStringLiteral("Daily"), ClinicalIcon::none);
    auto* weekly = new ClinicalChoiceChip(QStringLiteral("Weekly"), ClinicalIcon::none);
    daily->setObjectName(QStringLiteral("course-daily"));
    weekly->setObjectName(QStringLiteral("course-weekly"));
    for (auto* chip : {daily, weekly})
        chip->setCheckable(true);
    weekly->setChecked(true);
    column->addWidget(ClinicalWrapLayout::hostOf({daily, weekly}, 8, 8));
    // The accessible name gives a screen reader something to say for the slider, since the visible
    // label is a separate widget.
    auto slider = [](const QString& key, const QString& name, int low, int high, int value) {
        auto* s = new QSlider(Qt::Horizontal);
        s->setObjectName(key);
        s->setAccessibleName(name);
        s->setRange(low, high);
        s->setValue(value);
        return s;
    };
    auto* everyLabel = PatientHubWidgets::smallMuted(QString());
    // The start values, 1 here and 4 for the count, repeat the defaults in Rule and have to change
    // together with them. refresh() updates the labels but never moves a slider, so a mismatch
    // would show a handle that disagrees with its label.
    auto* every = slider(QStringLiteral("course-interval"), QStringLiteral("Interval"), 1, 8, 1);
    auto* countLabel = PatientHubWidgets::smallMuted(QString());
    auto* count = slider(QStringLiteral("course-count"), QStringLiteral("Appointments"), 2, 52, 4);
    auto* described = PatientHubWidgets::smallMuted(QString());
    described->setObjectName(QStringLiteral("course-description"));
    for (QWidget* part : QList<QWidget*>{everyLabel, every, countLabel, count, described})
        column->addWidget(part);
    // Holds plain pointers to widgets inside content. That works because the connections below use
    // content as their context object and end with it.
    auto refresh = [rule, everyLabel, countLabel, described, daily, weekly] {
        everyLabel->setText(QStringLiteral("Every ") + QString::number(rule->interval));
        countLabel->setText(QString::number(rule->count) + QStringLiteral(" appointments"));
        described->setText(Recurrence(rule->unit, rule->interval, rule->count).describe());
        daily->setChecked(rule->unit == RecurrenceUnit::daily);
        weekly->setChecked(rule->unit == RecurrenceUnit::weekly);
    };
    // Fills the labels, which were created empty, before the first change: "Every 1" and "4
    // appointments".
    refresh();
    // Listens to clicked, not toggled. refresh() calls setChecked(), which emits toggled but not
    // clicked, so repainting cannot call back in here. Clicking the chip that is already chosen
    // would uncheck it, and refresh() checks it again, so exactly one unit stays marked.
    QObject::connect(daily, &QAbstractButton::clicked, content, [rule, refresh] {
        rule->unit = RecurrenceUnit::daily;
        refresh();
    });
    QObject::connect(weekly, &QAbstractButton::clicked, content, [rule, refresh] {
        rule->unit = RecurrenceUnit::weekly;
        refresh();
    });
    // The clamp repeats the slider's range, so the rule stays within 1 to 8 even if the slider is
    // later given a wider one.
    QObject::connect(every, &QSlider::valueChanged, content, [rule, refresh](int v) {
        rule->interval = std::clamp(v, 1, 8);
        refresh();
    });
    QObject::connect(count, &QSlider::valueChanged, content, [rule, refresh](int v) {
        rule->count = std::clamp(v, 2, 52);
        refresh();
    });
    return content;
}

void PatientCourseBookingFlow::askRule(QDate firstDay, const QString& name, const QString& mobile)
{
    // Shared by the editor, which changes it, and the dialog's callback, which reads it after the
    // dialog has closed.
    auto rule = std::make_shared<Rule>();
    QWidget* content = ruleEditor(rule);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("course-cancel"));
    auto* confirm = new ClinicalButton(QStringLiteral("Book the course"), ClinicalButtonVariant::primary);
    confirm->setObjectName(QStringLiteral("course-book"));
    QPointer<PatientCourseBookingFlow> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, QStringLiteral("How often, and how many?"), ClinicalDialogKind::form, {cancel, confirm},
        QStringLiteral("Each appointment is booked as its own visit, so any one of them can be moved or cancelled "
                       "later without touching the rest."),
        content, [self, rule, firstDay, name, mobile](std::optional<QVariant> result) {
            // Cancel answers false and a dismissed dialog may answer nothing; both stop here. The
            // rule is read only now, so the last slider and chip positions count.
            if (!self || !result || !result->toBool() || !self->_hooks.usable())
                return;
            self->book(Recurrence(rule->unit, rule->interval, rule->count), firstDay, name, mobile);
        });
    // The buttons are wired after the dialog exists because they need it in order to close it. The
    // guarded pointer goes null if the dialog is destroyed first.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(false)); });
    confirm->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(true)); });
    confirm->setFocus(Qt::OtherFocusReason);
}

void PatientCourseBookingFlow::book(const Recurrence& chosen, QDate firstDay, const QString& name, const QString& mobile)
{
    QPointer<PatientCourseBookingFlow> self(this);
    // The write binding is taken before anything is written, and the booking is made against that
    // binding. An empty one means the hub has already dealt with the loss, so nothing more is said
    // here.
    _hooks.captureWriteBinding([self, chosen, firstDay, name, mobile](std::optional<LocalWriteBinding> binding) {
        if (!self || !binding)
            return;
        auto bookCourse = self->_hooks.env->hub.bookCourse;
        const QString number = self->_hooks.patientNumber();
        const LocalWriteBinding held = *binding;
        UiTask::run(
            self.data(),
            [bookCourse, held, firstDay, number, mobile, name, chosen] {
                // A missing booking function is raised as a rebound, so it takes the same path as
                // a changed database: the hub is invalidated.
                if (!bookCourse)
                    throw AppointmentDatabaseRebound();
                // The picked day has no time of its own, so it is passed on as local midnight.
                return bookCourse(held, ClinicDateTime::localMidnight(firstDay), number, mobile, name, chosen);
            },
            [self](UiTask::Outcome<QStringList> outcome) {
                if (!self)
                    return;
                // Failures are handled before the usable() check, so a rebound reaches
                // invalidate() whatever state the hub is in. Rethrowing is how the stored
                // exception's type is told apart.
                if (!outcome.ok()) {
                    try {
                        std::rethrow_exception(outcome.failure);
                    } catch (const AppointmentDatabaseRebound&) {
                        self->_hooks.invalidate();
                        return;
                    } catch (...) {
                    }
                    // The course is one transaction: a failure booked nothing.
                    self->_hooks.snack(QStringLiteral("The course was not booked. Nothing was added."), true);
                    return;
                }
                // The course is already booked at this point. If the hub has become unusable, only
                // the message and the reload are skipped; the visits remain.
                if (!self->_hooks.usable())
                    return;
                // Counts the entries the booking returned, not the number asked for in the rule.
                self->_hooks.snack(QString::number(outcome.value->size()) + QStringLiteral(" appointments booked."));
                self->_hooks.reloadPatient();
            });
    });
}
