/*
 * Takes the adding of clinical documents from the source sheet to the message about what was
 * saved. start() records the patient number and the database context, and a choice is dropped if
 * either has changed by then. Gallery images go through store(), which runs the intake in a UiTask
 * while a timer on the UI thread watches the hub; captured prescriptions are queued through the
 * services instead. The flow is a child of the hub and reaches it through hooks that belong to the
 * UI thread.
 */
#include "screens/patient_hub/patient_document_intake_flow.h"

#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_sheet_action.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QWidget>

Q_LOGGING_CATEGORY(lcIntakeFlow, "halvyra.intake")

PatientDocumentIntakeFlow::Services PatientDocumentIntakeFlow::Services::forLocalDb(LocalDbService& db)
{
    Services services;
    // Gives 0 while there is no database. Callers compare this number with the one they took at
    // the start, so a changed number ends the work begun under the old one. The lambdas hold db by
    // reference, so it has to outlive these services.
    services.context = [&db]() -> std::uint64_t { return db.database() ? db.readBindingGeneration() : 0; };
    services.rebinding = [&db] { return db.commitPath().tenantBindingTransitionActive(); };
    // Held by shared_ptr because Services is copied into the flow and again for each run; the
    // copies share one intake, which lives until the last of them is gone.
    auto intake = std::make_shared<PatientDocumentIntake>(PatientDocumentIntake::forLocalDb(db));
    services.run = [intake](const QStringList& paths, const QString& number, const std::function<bool()>& current) {
        return intake->run(paths, number, current);
    };
    return services;
}

PatientDocumentIntakeFlow* PatientDocumentIntakeFlow::of(QWidget* hub, Hub hooks, Services services)
{
    // An existing flow is returned as it is, and the hooks and services passed in are dropped.
    // This keeps one running state per hub. Direct children are enough, because the constructor
    // parents the flow to the hub.
    if (auto* existing = hub->findChild<PatientDocumentIntakeFlow*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new PatientDocumentIntakeFlow(hub, std::move(hooks), std::move(services));
}

PatientDocumentIntakeFlow::PatientDocumentIntakeFlow(QWidget* hub, Hub hooks, Services services)
    : QObject(hub), _hub(hub), _hooks(std::move(hooks)), _services(std::move(services))
{
}

void PatientDocumentIntakeFlow::setRunning(bool running)
{
    // Set before the callback, so a hub that reads the state from within it sees the new value.
    _running = running;
    if (_hooks.changed)
        _hooks.changed();
}

void PatientDocumentIntakeFlow::start()
{
    if (_running || !_hooks.canUsePatient() || !_services.context || !_services.run)
        return;
    const QString number = _hooks.patientNumber();
    // Number and context are fixed before the sheet opens, so a choice made after a switch of
    // patient or database is dropped, not filed under the wrong one.
    const std::uint64_t context = _services.context();
    QPointer<PatientDocumentIntakeFlow> self(this);
    const QList<ClinicalSheetAction> actions{
        {QStringLiteral("digital_prescription"), QStringLiteral("Create digital prescription"),
         QStringLiteral("Structured prescription with automatic formatting"), ClinicalIcon::editNote, ClinicalStatusTone::info},
        {QStringLiteral("prescription"), QStringLiteral("Capture prescription"),
         QStringLiteral("Camera scan optimized for text and storage"), ClinicalIcon::textFields, ClinicalStatusTone::info},
        {QStringLiteral("gallery"), QStringLiteral("Choose from gallery"), QStringLiteral("Select one or more existing images"),
         ClinicalIcon::playlistAdd, ClinicalStatusTone::neutral},
    };
    showClinicalActionSheet(
        _hub, QStringLiteral("Add clinical document"), QStringLiteral("Choose the safest source for this patient record."),
        actions, [self, number, context](std::optional<QVariant> choice) {
            if (!self || !choice)
                return;
            auto current = [self, number, context] {
                return self && self->_hooks.canUsePatient() && self->_hooks.patientNumber() == number
                       && self->_services.context() == context && !(self->_services.rebinding && self->_services.rebinding());
            };
            if (!current())
                return;
            const QString source = choice->toString();
            if (source == QLatin1String("digital_prescription")) {
                if (self->_hooks.createDigitalPrescription)
                    self->_hooks.createDigitalPrescription();
                return;
            }
            if (source == QLatin1String("prescription")) {
                self->capturePrescriptions();
                return;
            }
            // The picker may let events run while it is open, so the patient may have changed or
            // the flow may be gone when it returns. current() tests self first and covers both
            // before self is used again.
            const QStringList paths = self->_hooks.pickImages ? self->_hooks.pickImages(self->_hub) : QStringList();
            if (paths.isEmpty() || !current())
                return;
            self->store(paths, number, context);
        });
}

void PatientDocumentIntakeFlow::store(const QStringList& paths, const QString& number, std::uint64_t context)
{
    setRunning(true);
    // The hub's own usability is known on the UI thread only; the run reads it through this flag,
    // which the hub's changes clear.
    auto hubUsable = std::make_shared<std::atomic<bool>>(true);
    QPointer<PatientDocumentIntakeFlow> self(this);
    // Owns the timer and is the context of its connection, so deleting this one object ends the
    // polling. As a child of the flow it also goes when the flow does.
    auto* watch = new QObject(this);
    auto services = _services;
    // The flag is only ever cleared. If the hub moves from one patient to another and back, a poll
    // that fell in between has stopped the run for good.
    auto poll = [self, hubUsable, number] {
        if (!self || !self->_hooks.canUsePatient() || self->_hooks.patientNumber() != number)
            hubUsable->store(false);
    };
    auto* timer = new QTimer(watch);
    connect(timer, &QTimer::timeout, watch, poll);
    timer->start(50);
    UiTask::run(
        this,
        [services, paths, number, context, hubUsable] {
            // Called from the task's work, so it relies on captured copies and the atomic flag and
            // leaves self and the hooks alone.
            auto current = [services, context, hubUsable] {
                return hubUsable->load() && services.context() == context && !(services.rebinding && services.rebinding());
            };
            return services.run(paths, number, current);
        },
        [self, watch, poll](UiTask::Outcome<PatientDocumentIntake::Report> outcome) {
            // When the flow is gone, watch went with it as its child, so this return must come
            // before the delete below.
            if (!self)
                return;
            poll();
            delete watch;
            const bool usable = self->_hooks.canUsePatient();
            if (!outcome.ok()) {
                // Only a run that could not even report ends here (the intake reports its own failures).
                if (usable) {
                    qCWarning(lcIntakeFlow, "Save failed (%s).", qPrintable(HalvyraError::typeNameOf(outcome.failure)));
                    self->_hooks.showSnack(QStringLiteral("Save failed. Please try again."), true);
                }
            } else if (outcome.value->stopped || !usable) {
                // The hub may already show its unavailable view (its guard found the change
                // first); what was saved replaces the standard wording there.
                PatientDocumentIntake::Report stopped;
                // A fresh report with the saved part alone makes message() word this as a stop,
                // even when the run itself finished and it was the hub that became unusable.
                stopped.saved = outcome.value->saved;
                stopped.stopped = true;
                self->_hooks.showUnavailable(PatientDocumentIntake::message(stopped));
            } else if (!outcome.value->error.isEmpty()) {
                qCWarning(lcIntakeFlow, "Save failed (%s).", qPrintable(outcome.value->error));
                self->_hooks.showSnack(PatientDocumentIntake::message(*outcome.value), true);
            } else {
                self->_hooks.showSnack(PatientDocumentIntake::message(*outcome.value),
                                       PatientDocumentIntake::isError(*outcome.value));
                // Reached whenever the report has no error text, even if isError marks the snack
                // as an error, so what was saved still appears.
                self->_hooks.reloadPatient();
            }
            // The hooks called above may have changed the hub, so it is asked again. On an
            // unusable hub the flag is cleared without the changed callback.
            if (self->_hooks.canUsePatient())
                self->setRunning(false);
            else
                self->_running = false;
            // Emitted after _running is cleared, so a listener does not find the flow still busy.
            // It follows success, failure and stop alike.
            Q_EMIT self->finished();
        });
}

void PatientDocumentIntakeFlow::capturePrescriptions()
{
    if (!_hooks.canUsePatient())
        return;
    // forLocalDb assigns no enqueuePrescription, so services used just as it returns them end
    // here, before the picker opens.
    if (!_services.enqueuePrescription) {
        _hooks.showSnack(QStringLiteral("Prescription capture is not part of this build."), true);
        return;
    }
    const QStringList paths = _hooks.pickImages ? _hooks.pickImages(_hub) : QStringList();
    if (paths.isEmpty() || !_hooks.canUsePatient())
        return;
    const QString number = _hooks.patientNumber();
    for (const QString& path : paths)
        _services.enqueuePrescription(path, number);
    // The pages have merely been queued by now, so the snack speaks of processing and promises no
    // result.
    if (_hooks.canUsePatient())
        _hooks.showSnack(paths.size() == 1 ? QStringLiteral("\U0001F4C4 Processing prescription in background\u2026")
                                           : QStringLiteral("\U0001F4C4 Processing ") + QString::number(paths.size())
                                                 + QStringLiteral(" prescription pages\u2026"),
                         false);
}
