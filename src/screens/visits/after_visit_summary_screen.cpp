/*
 * Shows the sections of a visit summary as chips and keeps the current choice in _chosen, from
 * which the chips, the preview and the buttons are derived. A chip press goes through toggle,
 * which changes _chosen and calls refresh, and refresh redraws everything that depends on the
 * choice. print and share both hand copies of the summary and the choice to AfterVisitDocument,
 * one through the print preview and one as PDF bytes to the save function. _busy is held while
 * either runs, so a second one cannot start.
 */
#include "screens/visits/after_visit_summary_screen.h"

#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "screens/visits/after_visit_document.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QPrinter>
#include <QVBoxLayout>

namespace {
const QString kFailed = QStringLiteral("Could not prepare or open the visit summary. Please try again.");
}

// The chips are made once here, while the preview starts empty. The closing refresh sets the
// checks, fills the preview and decides which buttons work, so it has to come after the widgets
// exist.
AfterVisitSummaryScreen::AfterVisitSummaryScreen(VisitScreensEnvironment env, AfterVisitSummary summary, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _summary(std::move(summary)), _chosen(AfterVisitSummary::defaultChoice())
{
    setObjectName(QStringLiteral("after-visit-summary-screen"));
    auto* header = new ClinicalPageHeader(_summary.patientName);
    header->setEyebrow(QStringLiteral("Visit summary"));
    header->setSubtitle(
        QStringLiteral("Choose what the patient takes home. Nothing here is sent anywhere until you print or share it."));
    auto* date = new ClinicalStatusChip(_summary.visitDate, ClinicalStatusTone::info);
    date->setIcon(ClinicalIcon::calendarToday);
    header->setStatus(date);

    auto* chipRow = new QWidget;
    auto* chips = new ClinicalWrapLayout(chipRow);
    for (AfterVisitSection section : AfterVisitSummary::sections()) {
        // A section without text gets no chip, so the chip row can be shorter than the list of
        // sections.
        if (_summary.text(section).isEmpty())
            continue;
        auto* chip = new ClinicalChoiceChip(AfterVisitSummary::heading(section), ClinicalIcon::none);
        chip->setCheckable(true);
        chip->setObjectName(QStringLiteral("after-visit-chip"));
        // Connected to clicked rather than toggled: refresh calls setChecked, which emits toggled
        // but not clicked, so redrawing the chips does not come back into toggle.
        connect(chip, &QAbstractButton::clicked, this, [this, section] { toggle(section); });
        chips->addWidget(chip);
        _chips.append(chip);
        // _chips and _chipSections run in parallel. refresh finds the section of chip i at index
        // i, so both lists must grow together.
        _chipSections.append(section);
    }
    auto* include = new ClinicalSection(QStringLiteral("Include"), chipRow);
    include->setDescription(QStringLiteral("What you examined and what the patient told you are left out unless you add them."));

    auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nothing to hand over yet"));
    empty->setMessage(QStringLiteral("Choose at least one section that has something written in it. A page with only a "
                                     "name on it still looks like a medical document."));
    _empty = empty;
    auto* previewBody = new QWidget;
    _previewLayout = new QVBoxLayout(previewBody);
    _previewLayout->setContentsMargins(0, 0, 0, 0);
    _previewLayout->setSpacing(8);
    _preview = new ClinicalSection(QStringLiteral("The page"), new ClinicalCard(previewBody));

    auto* page = new ClinicalScaffold(ShellWidgets::column({include, _empty, _preview}, 24));
    page->setHeader(header);
    page->setMaxContentWidth(760);
    _print = new ClinicalButton(QStringLiteral("Print or save"), ClinicalButtonVariant::primary, [this] { print(); });
    _print->setIcon(ClinicalIcon::print);
    _print->setBusyLabel(QStringLiteral("Preparing the page"));
    _print->setObjectName(QStringLiteral("after-visit-print"));
    _share = new ClinicalButton(QStringLiteral("Share"), ClinicalButtonVariant::secondary, [this] { share(); });
    _share->setObjectName(QStringLiteral("after-visit-share"));
    page->setActions({_print, _share});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    refresh();
}

// Asks for the blocks of the current choice, the same test refresh uses to swap the preview for
// the empty card. print and share call it too, because they can be called without their buttons.
bool AfterVisitSummaryScreen::showsEmptyState() const { return _summary.blocks(_chosen).isEmpty(); }

void AfterVisitSummaryScreen::toggle(AfterVisitSection section)
{
    if (_chosen.contains(section))
        _chosen.remove(section);
    else
        _chosen.insert(section);
    refresh();
}

void AfterVisitSummaryScreen::setBusy(bool busy)
{
    _busy = busy;
    refresh();
}

// Rebuilds the view from _chosen, _summary and _busy, so it can be called again after a change to
// any of them.
void AfterVisitSummaryScreen::refresh()
{
    for (int i = 0; i < _chips.size(); ++i) {
        const AfterVisitSection section = _chipSections[i];
        const bool on = _chosen.contains(section);
        // The press has already flipped the chip by itself. Setting it from _chosen keeps the set
        // as the one source of the choice, also when toggle is called from code.
        _chips[i]->setChecked(on);
        _chips[i]->updateGeometry();  // the check mark widens the chip
        // The name says what the next press does, so a checked chip is announced as "Leave out"
        // and an unchecked one as "Include".
        _chips[i]->setAccessibleName((on ? QStringLiteral("Leave out ") : QStringLiteral("Include "))
                                     + AfterVisitSummary::heading(section));
    }
    const QList<AfterVisitBlock> blocks = _summary.blocks(_chosen);
    _empty->setVisible(blocks.isEmpty());
    _preview->setVisible(!blocks.isEmpty());
    while (QLayoutItem* item = _previewLayout->takeAt(0)) {
        if (item->widget()) {
            // deleteLater removes the widget when control returns to the event loop. Until then it
            // would still be drawn over the new preview, so it is hidden at once.
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        // takeAt hands the layout item to the caller, and deleting the item does not delete its
        // widget, so both are disposed of separately.
        delete item;
    }
    for (const AfterVisitBlock& block : blocks) {
        _previewLayout->addWidget(ShellWidgets::text(block.heading, ShellWidgets::Role::label));
        auto* body = ShellWidgets::text(block.body, ShellWidgets::Role::body);
        body->setWrap(true);
        _previewLayout->addWidget(body);
    }
    if (!_summary.signedBy.isEmpty())
        _previewLayout->addWidget(ShellWidgets::text(_summary.signedBy, ShellWidgets::Role::small));
    _print->setBusy(_busy);
    _print->setEnabled(!blocks.isEmpty() && !_busy);
    _share->setEnabled(!blocks.isEmpty() && !_busy);
}

void AfterVisitSummaryScreen::print()
{
    // The preview function is optional in the environment, and without one the press does nothing.
    if (_busy || showsEmptyState() || !_env.printPreview)
        return;
    setBusy(true);
    // The paint callback holds its own copies, so the pages it draws match the choice made at the
    // press and do not read this screen's members.
    const AfterVisitSummary summary = _summary;
    const QSet<AfterVisitSection> chosen = _chosen;
    try {
        _env.printPreview(this, summary.shareFileName(), [summary, chosen](QPrinter& printer) {
            AfterVisitDocument::print(printer, summary, chosen);
        });
    } catch (...) {
        // Whatever the preview throws ends here, so control still reaches the setBusy(false) below
        // and the buttons come back.
        ClinicalSnackbar::show(this, kFailed, ClinicalStatusTone::danger);
    }
    setBusy(false);
}

void AfterVisitSummaryScreen::share()
{
    if (_busy || showsEmptyState() || !_env.saveFile)
        return;
    setBusy(true);
    const AfterVisitSummary summary = _summary;
    const QSet<AfterVisitSection> chosen = _chosen;
    // The work part captures this copy and no this pointer, so building the PDF and saving it
    // touch neither the widgets nor the members.
    auto save = _env.saveFile;
    UiTask::run(
        this,
        [summary, chosen, save] {
            const QByteArray bytes = AfterVisitDocument::pdf(summary, chosen);
            return save(bytes, QStringLiteral("Share the visit summary"), summary.shareFileName(), {QStringLiteral("pdf")});
        },
        [this](UiTask::Outcome<ClinicalFileSaveResult> outcome) {
            setBusy(false);
            // A throw leaves no value to look at, so ok() is tested first. A save that returned
            // normally can still report failed, and both give the same message.
            if (!outcome.ok() || outcome.value->status() == ClinicalFileSaveStatus::failed)
                ClinicalSnackbar::show(this, kFailed, ClinicalStatusTone::danger);
            Q_EMIT shared();
        });
}
