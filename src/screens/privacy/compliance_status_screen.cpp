/*
 * Shows the clinic's compliance facts as cards, followed by a list of what the software does not
 * do. The constructor builds the fixed frame, shows a progress indicator and starts one read of
 * the service. When the read succeeds, its result goes into _status and rebuild() swaps the
 * indicator for the two sections. rebuild() draws from _status alone, so the status has to be set
 * before it is called.
 */
#include "screens/privacy/compliance_status_screen.h"

#include "runtime/argument_error.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/privacy/compliance_status_service.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

ComplianceStatusScreen::ComplianceStatusScreen(ComplianceStatusService* service, QWidget* parent)
    : QWidget(parent), _service(service)
{
    // Checked before any child widget is made; the read below uses the service without testing it
    // again.
    if (!_service)
        throw ArgumentError(QStringLiteral("service"), QStringLiteral("The page needs the compliance service."));
    setObjectName(QStringLiteral("compliance-status-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    _header = new ClinicalPageHeader(QStringLiteral("Where this clinic stands"));
    _header->setEyebrow(QStringLiteral("Settings"));
    _header->setSubtitle(QStringLiteral("Read from this clinic's own records."));
    page->setHeader(_header);
    page->setMaxContentWidth(920);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Needs _body and _header, so it comes after both are set. _status is still empty here, which
    // makes this first call show the progress indicator.
    rebuild();
    // The read gets a copy of the pointer instead of `this`, so it touches no member of the
    // widget.
    ComplianceStatusService* s = _service;
    UiTask::run(
        this, [s] { return s->read(); },
        [this](UiTask::Outcome<ComplianceStatus> outcome) {
            if (outcome.ok()) {
                _status = *outcome.value;
                rebuild();
            }
            // Emitted after a failed read as well, so it marks the end of the read and not its
            // success; status() tells whether there is a result.
            Q_EMIT loaded();
        });
}

// Builds one card from top to bottom: title, value, a chip when the state is not `known`, and the
// detail when there is one.
QWidget* ComplianceStatusScreen::factCard(const ComplianceFact& fact)
{
    QList<QWidget*> lines{ShellWidgets::text(fact.title, ShellWidgets::Role::label),
                          ShellWidgets::text(fact.value, ShellWidgets::Role::body)};
    if (fact.state != ComplianceState::known) {
        // Missing information gets a neutral chip; whatever other state is not `known` gets the
        // warning one.
        auto* chip = fact.state == ComplianceState::unrecorded
                         ? new ClinicalStatusChip(QStringLiteral("Not recorded"), ClinicalStatusTone::neutral)
                         : new ClinicalStatusChip(QStringLiteral("Needs attention"), ClinicalStatusTone::warning);
        chip->setObjectName(QStringLiteral("compliance-chip"));
        lines.append(ShellWidgets::row({chip}));
    }
    if (!fact.detail.isEmpty())
        lines.append(ShellWidgets::text(fact.detail, ShellWidgets::Role::muted));
    auto* card = new ClinicalCard(ShellWidgets::column(lines, 4));
    card->setObjectName(QStringLiteral("compliance-fact"));
    // A title "Backups" with the value "Daily" is announced as "Backups. Daily".
    card->setSemanticLabel(fact.title + QStringLiteral(". ") + fact.value);
    return card;
}

void ComplianceStatusScreen::rebuild()
{
    // deleteLater() frees the old content only once control is back in the event loop, so it is
    // taken out of the layout and hidden first; otherwise it could show beside its replacement.
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    if (!_status) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
        _body->addWidget(_content);
        return;
    }
    // The count comes from the service and is not worked out from the facts here. A count of 3
    // gives "3 of these have not been recorded yet", while 0 gives the sentence that every line
    // was recorded.
    _header->setSubtitle(_status->unrecordedCount > 0
                             ? QString::number(_status->unrecordedCount)
                                   + QStringLiteral(" of these have not been recorded yet. They are shown as unrecorded "
                                                    "rather than assumed.")
                             : QStringLiteral("Every line below is read from something this clinic recorded."));
    QList<QWidget*> cards;
    for (const ComplianceFact& fact : _status->facts)
        cards.append(factCard(fact));
    auto* recorded = new ClinicalSection(QStringLiteral("What this clinic has recorded"), ShellWidgets::column(cards, 12));
    recorded->setDescription(QStringLiteral("Nothing here is typed into this screen. Each line is the current state of a "
                                            "setting, a policy or a record."));
    QList<QWidget*> statements;
    for (const QString& s : _status->doesNotDo) {
        auto* line = ShellWidgets::text(s, ShellWidgets::Role::body);
        // The statements are whole sentences and would otherwise ask for the width of their full
        // text.
        line->setWrap(true);
        statements.append(line);
    }
    auto* notDone = new ClinicalSection(QStringLiteral("What this software does not do"),
                                        new ClinicalCard(ShellWidgets::column(statements, 10)));
    notDone->setDescription(QStringLiteral("Facts about the code, not settings. Claiming any of them would be discovered by "
                                           "an inspector rather than by a test."));
    _content = ShellWidgets::column({recorded, notDone}, 20);
    _body->addWidget(_content);
}
