/*
 * Reads one patient's conditions in the background and shows them as a one-line description on a
 * section of the hub. The result is kept apart from the widgets, so a section built later is
 * filled at once from the last read. Each reload takes a new sequence number, and only the newest
 * read may store its result, refill the section and emit changed.
 */
#include "screens/problem_list/patient_condition_summary.h"

#include "runtime/ui_task.h"
#include "services/conditions/problem_list.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_state_view.h"

#include <QVBoxLayout>
#include <QWidget>

// The arguments count only on the call that makes the summary; later calls return the existing one
// unchanged.
PatientConditionSummary* PatientConditionSummary::of(QWidget* hub, const QString& patientNumber,
                                                     std::function<bool()> canUsePatient, ProblemListEnvironment env)
{
    // Searches direct children only, so a summary belonging to a widget nested inside the hub is
    // not taken for this one.
    if (auto* existing = hub->findChild<PatientConditionSummary*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    auto* summary = new PatientConditionSummary(hub, patientNumber, std::move(canUsePatient), std::move(env));
    summary->reload();
    return summary;
}

PatientConditionSummary::PatientConditionSummary(QWidget* hub, QString patientNumber, std::function<bool()> canUsePatient,
                                                 ProblemListEnvironment env)
    : QObject(hub), _env(std::move(env)), _number(std::move(patientNumber)), _canUse(std::move(canUsePatient))
{
}

void PatientConditionSummary::reload()
{
    // An unset check means no restriction. Returning before the sequence is raised leaves a read
    // already under way current.
    if (_canUse && !_canUse())
        return;
    const quint64 sequence = ++_sequence;
    auto read = _env.read;
    const QString number = _number;
    QPointer<PatientConditionSummary> self(this);
    UiTask::run(
        this,
        [read, number] {
            // Throwing turns a missing read function into a failed outcome, shown as an incomplete
            // list rather than an empty one.
            if (!read)
                throw std::runtime_error("problem list not installed");
            return read(number);
        },
        [self, sequence](UiTask::Outcome<ConditionReadResult> outcome) {
            // Access is checked again because it may have ended during the read. Of two reloads
            // numbered 1 and 2, the outcome of 1 is dropped even if it arrives last.
            if (!self || sequence != self->_sequence || (self->_canUse && !self->_canUse()))
                return;
            self->_result = outcome.ok() ? *outcome.value : ConditionReadResult::failure();
            self->_active = ProblemList::active(self->_result->items);
            ++self->_reads;
            self->fill();
            Q_EMIT self->changed();
        });
}

// The order of the tests matters: an incomplete read without entries must give the warning, not
// "Nothing recorded yet".
QString PatientConditionSummary::descriptionFor(const std::optional<ConditionReadResult>& result,
                                                const std::optional<QList<PatientCondition>>& active)
{
    if (!active)
        return QStringLiteral("What this patient is being treated for.");
    if (result && !result->isExact())
        return QStringLiteral("Problem list incomplete. Some entries may not be shown; read the full list before prescribing.");
    if (active->isEmpty())
        return QStringLiteral("Nothing recorded yet. Read before prescribing.");
    QStringList labels;
    for (const PatientCondition& c : *active)
        labels << c.label;
    return labels.join(QStringLiteral(" \u00B7 "));
}

QString PatientConditionSummary::description() const { return descriptionFor(_result, _active); }

ClinicalSection* PatientConditionSummary::section(std::function<void()> open)
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* s = new ClinicalSection(QStringLiteral("Problem list"), body);
    s->setObjectName(QStringLiteral("section-problem-list"));
    auto* openButton = new ClinicalButton(QStringLiteral("Open the problem list"), ClinicalButtonVariant::secondary,
                                          std::move(open));
    openButton->setIcon(ClinicalIcon::checkCircleOutline);
    openButton->setObjectName(QStringLiteral("problem-list-open"));
    openButton->setAccessibleName(QStringLiteral("Open the problem list"));
    s->setTrailing(openButton);
    // From here on reads update this section; one built earlier is no longer followed.
    _section = s;
    _body = body;
    fill();
    return s;
}

void PatientConditionSummary::fill()
{
    // Both pointers clear themselves when the hub deletes the section. The result is still kept
    // for the next one.
    if (!_section || !_body)
        return;
    _section->setDescription(description());
    auto* layout = qobject_cast<QVBoxLayout*>(_body->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        // The Retry button may be what started this refill, so its widget is deleted later, not
        // during its own click.
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    // Before the first read there is no result, which counts as not incomplete, so the body stays
    // hidden.
    const bool incomplete = _result && !_result->isExact();
    _body->setVisible(incomplete);
    if (!incomplete)
        return;
    auto* view = new ClinicalStateView(_result->isCapped() ? ClinicalStateKind::warning : ClinicalStateKind::recoverableError,
                                       QStringLiteral("Problem list incomplete"));
    view->setMessage(QStringLiteral("Some entries are unavailable to read. Retry before treating this record as complete."));
    QPointer<PatientConditionSummary> self(this);
    auto* retry = new ClinicalButton(QStringLiteral("Retry"), ClinicalButtonVariant::secondary, [self] {
        if (self)
            self->reload();
    });
    retry->setIcon(ClinicalIcon::refresh);
    retry->setObjectName(QStringLiteral("problem-list-hub-retry"));
    view->setSecondaryAction(retry);
    view->setBoundedHeight(false);
    view->setObjectName(QStringLiteral("problem-list-hub-incomplete"));
    layout->addWidget(view);
}
