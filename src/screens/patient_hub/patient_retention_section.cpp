/*
 * Shows a patient's retention status on the hub and lets the user set or release the hold. load()
 * reads the status through UiTask, and fill() redraws the current section from it. toggleHold()
 * obtains a write binding, writes the opposite of the hold shown, and then loads again so the card
 * follows the store. _sequence discards answers that a newer load() or clear() has overtaken, and
 * _running blocks a second change while one is under way.
 */
#include "screens/patient_hub/patient_retention_section.h"

#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/shell_widgets.h"
#include "services/privacy/retention_service.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QLoggingCategory>
#include <QVBoxLayout>
#include <QWidget>

Q_LOGGING_CATEGORY(lcRetentionSection, "halvyra.patient_hub.retention")

const QString PatientRetentionSection::kHoldNotChanged = QStringLiteral("The hold was not changed. Try again.");

PatientRetentionSection* PatientRetentionSection::of(QWidget* hub, const QString& patientNumber, Hub hooks, Options options)
{
    // An existing section object for this number is returned as it is; hooks and options passed on
    // a later call are not applied to it.
    for (QObject* child : hub->children())
        if (auto* mine = qobject_cast<PatientRetentionSection*>(child); mine && mine->_number == patientNumber)
            return mine;
    // Each default is filled in separately, so a caller can replace the read and keep the normal
    // write, or the reverse. Both callables are set from here on, which is why load() and
    // toggleHold() invoke them without a test.
    if (!options.statusFor)
        options.statusFor = [](const QString& n) { return RetentionService(RetentionService::processBackend()).statusFor(n); };
    if (!options.setRetention)
        options.setRetention = [](const QString& n, const LocalWriteBinding& binding, bool held, RetentionProfile profile) {
            return RetentionService(RetentionService::processBackend()).setRetention(n, binding, held, profile);
        };
    return new PatientRetentionSection(hub, patientNumber, std::move(hooks), std::move(options));
}

PatientRetentionSection::PatientRetentionSection(QWidget* hub, QString number, Hub hooks, Options options)
    : QObject(hub), _number(std::move(number)), _hub(std::move(hooks)), _o(std::move(options))
{
    setObjectName(QStringLiteral("patient-retention-section"));
}

QString PatientRetentionSection::cardText(const RetentionStatus& status)
{
    // The hold is tested first because it overrides the dates. The missing dates follow in order,
    // so the last line is reached only when both can be printed.
    if (status.held)
        return QStringLiteral("On hold. This record is never listed for review and cannot be erased while the hold stands.");
    if (!status.lastContact)
        return QStringLiteral("No visit, bill or document recorded yet. The keep-until date is set from the first one.");
    if (!status.retainUntil)
        return QStringLiteral("Last contact ") + PatientHubRules::retentionDay(status.lastContact)
               + QStringLiteral(". The keep-until date could not be worked out from it.");
    return QStringLiteral("Last contact ") + PatientHubRules::retentionDay(status.lastContact) + QStringLiteral(" \u00b7 keep until ")
           + PatientHubRules::retentionDay(status.retainUntil);
}

void PatientRetentionSection::load()
{
    if (!usable())
        return;
    // If a second load starts before the first answers, they hold numbers such as 1 and 2. The
    // answer to 1 no longer equals _sequence and is dropped, even when it arrives last.
    const quint64 sequence = ++_sequence;
    auto statusFor = _o.statusFor;
    const QString number = _number;
    QPointer<PatientRetentionSection> self(this);
    UiTask::run(
        this, [statusFor, number] { return statusFor(number); },
        [self, sequence](UiTask::Outcome<std::optional<RetentionStatus>> outcome) {
            if (!self || sequence != self->_sequence || !self->usable())
                return;
            // Counts accepted answers, failed reads included; overtaken ones have already returned
            // above.
            ++self->_reads;
            if (!outcome.ok()) {
                // The status shown stays as it was; the hub offers its "Retry".
                if (self->_hub.readFailed)
                    self->_hub.readFailed();
            } else {
                // The read may succeed with no status; that replaces the old one, and fill() then
                // hides the section.
                self->_status = *outcome.value;
            }
            // Redrawn before the signal, so listeners find the section already in step with the
            // status.
            self->fill();
            Q_EMIT self->changed();
        });
}

void PatientRetentionSection::clear()
{
    // Outdates a read still under way; otherwise its late answer could bring back the status being
    // cleared here.
    ++_sequence;
    _status.reset();
    _running = false;
    fill();
    Q_EMIT changed();
}

void PatientRetentionSection::toggleHold()
{
    // One change at a time: a second press while the first is written would write the same
    // flip twice (or undo it) from a status read before either.
    if (_running || !usable() || !_status)
        return;
    _running = true;
    fill();
    // Copied at the press, so the write flips the state the user saw even if a read replaces
    // _status before the binding arrives.
    const RetentionStatus shown = *_status;
    QPointer<PatientRetentionSection> self(this);
    // Shared ending for a change. No message means success. The busy state is lifted first, then a
    // failure is reported if the hub is still usable, and the status is read again in either case,
    // since the card should show what is stored and not what was asked for.
    auto finish = [self](std::optional<QString> message) {
        if (!self)
            return;
        self->_running = false;
        self->fill();
        if (!self->usable())
            return;
        if (message && self->_hub.showError)
            self->_hub.showError(*message);
        self->load();
    };
    if (!_hub.captureWriteBinding) {
        finish(kHoldNotChanged);
        return;
    }
    _hub.captureWriteBinding([self, shown, finish](std::optional<LocalWriteBinding> binding) {
        if (!self)
            return;
        if (!binding || !self->usable()) {
            // The hub has lost its binding and shows so; nothing was written.
            self->_running = false;
            self->fill();
            return;
        }
        auto setRetention = self->_o.setRetention;
        const QString number = self->_number;
        // With shown.held false this writes true, and the reverse; the profile goes back
        // unchanged, so toggling the hold leaves it alone.
        UiTask::run(
            self.data(),
            [setRetention, number, binding, shown] { return setRetention(number, *binding, !shown.held, shown.profile); },
            [finish](UiTask::Outcome<bool> written) {
                if (!written.ok()) {
                    qCWarning(lcRetentionSection, "Retention hold write failed (%s).",
                              qPrintable(HalvyraError::typeNameOf(written.failure)));
                    finish(kHoldNotChanged);
                    return;
                }
                // A false result means nothing was written, so it gives the same message as a
                // thrown failure, though without the log line.
                finish(*written.value ? std::nullopt : std::optional<QString>(kHoldNotChanged));
            });
    });
}

ClinicalSection* PatientRetentionSection::section()
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<PatientRetentionSection> self(this);
    auto* button = new ClinicalButton(QStringLiteral("Hold this record"), ClinicalButtonVariant::secondary, [self] {
        if (self)
            self->toggleHold();
    });
    button->setObjectName(QStringLiteral("retention-toggle"));
    auto* s = new ClinicalSection(QStringLiteral("Retention"), body);
    s->setObjectName(QStringLiteral("section-retention"));
    s->setDescription(QStringLiteral("Derived from the policy in Settings. Nothing is ever deleted automatically."));
    s->setTrailing(button);
    // From here fill() works on this section and no longer on an earlier one. The guarded pointers
    // turn null when the page deletes its widgets, while this object and its status live on.
    _section = s;
    _body = body;
    _button = button;
    // Draws a status read earlier at once, so a rebuilt page needs no new read to show it.
    fill();
    return s;
}

void PatientRetentionSection::fill()
{
    if (!_section || !_body)
        return;
    // A section not yet placed on the page is only ever hidden here: showing a widget without a
    // parent opens it as a window of its own, which takes the keyboard from the screen in use.
    if (!_status)
        _section->setVisible(false);
    else if (_section->parentWidget())
        _section->setVisible(true);
    // The cast relies on section() having given the body a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(_body->layout());
    // The old card goes at once (nothing of it is on the stack here), so the section never shows
    // two states side by side.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // takeAt() hands over the layout item only, so the card needs a delete of its own.
        delete item->widget();
        delete item;
    }
    if (!_status)
        return;
    if (_button) {
        _button->setLabel(_status->held ? QStringLiteral("Release the hold") : QStringLiteral("Hold this record"));
        _button->setIcon(_status->held ? ClinicalIcon::lockOpen : ClinicalIcon::lock);
        // Follows _running, so toggleHold() and its ending need only call fill() to switch the
        // busy state on and off.
        _button->setBusy(_running);
    }
    auto* line = ShellWidgets::text(cardText(*_status), ShellWidgets::Role::body);
    line->setObjectName(QStringLiteral("retention-text"));
    layout->addWidget(new ClinicalCard(line));
}
