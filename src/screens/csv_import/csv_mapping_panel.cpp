/*
 * Builds a card for each proposed source column, with the suggestion and its confidence on one
 * side and the buttons that settle its destination on the other. The mappings and notes columns
 * belong to the caller: a button only reports a choice through one of the two callbacks, and the
 * code here leaves the built row as it is. To show the new state, the caller builds a panel from
 * the changed maps.
 */
#include "screens/csv_import/csv_mapping_panel.h"

#include "runtime/text_utils.h"
#include "screens/shell_widgets.h"
#include "services/csv_import/patient_csv_field.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_status_tone.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QBoxLayout>
#include <QMenu>
#include <cmath>


// Rows follow the order of the proposals. A mapping or notes entry whose index has no proposal
// gets no row.
CsvMappingPanel::CsvMappingPanel(const QList<CsvMappingProposal>& proposals, const QMap<int, CsvColumnMapping>& mappings,
                                 const QSet<int>& notesColumns, MappingChanged onMapping, NotesChanged onNotes,
                                 QWidget* parent)
    : QWidget(parent), _onMapping(std::move(onMapping)), _onNotes(std::move(onNotes))
{
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    for (const auto& p : proposals) {
        // A column absent from the map is passed on as an empty optional, which buildRow takes as
        // ignored or added to notes.
        const auto it = mappings.find(p.sourceIndex);
        rows->addWidget(buildRow(p, it == mappings.end() ? std::nullopt : std::optional<CsvColumnMapping>(*it),
                                 notesColumns.contains(p.sourceIndex)));
    }
    auto* section = new ClinicalSection(QStringLiteral("Match columns"), list);
    section->setDescription(QStringLiteral(
        "Halvyra suggests destinations locally. Confirm uncertain matches before staging; unknown columns stay ignored "
        "unless you explicitly append them to notes."));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(section);
    setAccessibleName(QStringLiteral("Match columns"));
}

// A mapping takes precedence: the notes flag is looked at only when there is none.
QString CsvMappingPanel::statusText(const std::optional<CsvColumnMapping>& mapping, bool appendedToNotes)
{
    if (!mapping)
        return appendedToNotes ? QStringLiteral("Added to notes") : QStringLiteral("Ignored");
    return mapping->confirmed ? QStringLiteral("Confirmed") : QStringLiteral("Needs confirmation");
}

// Takes a fraction of 1 and rounds to whole percent, so 0.876 gives "88% confidence".
QString CsvMappingPanel::confidenceText(double confidence)
{
    return QString::number(static_cast<long long>(std::round(confidence * 100))) + QStringLiteral("% confidence");
}

// Trimming only decides whether the header is blank; a header with text is returned untrimmed.
// Source indexes start at 0, so a blank header at index 0 becomes "Column 1".
QString CsvMappingPanel::titleFor(const CsvMappingProposal& proposal)
{
    const QString header = TextUtils::trim(proposal.header);
    return header.isEmpty() ? QStringLiteral("Column ") + QString::number(proposal.sourceIndex + 1) : proposal.header;
}

// A field picked by hand needs no second confirmation, so it is reported as confirmed. It draws on
// this one column alone, even if the mapping it replaces was composed of several.
void CsvMappingPanel::chooseDestination(int sourceIndex, PatientCsvField field)
{
    if (_onMapping)
        _onMapping(sourceIndex, CsvColumnMapping{{sourceIndex}, field, false, true, QStringLiteral(" ")});
}

QWidget* CsvMappingPanel::buildRow(const CsvMappingProposal& p, const std::optional<CsvColumnMapping>& mapping, bool notes)
{
    const int index = p.sourceIndex;
    // The source column.
    auto* confidence = new ClinicalStatusChip(confidenceText(p.confidence),
                                              p.requiresConfirmation ? ClinicalStatusTone::warning : ClinicalStatusTone::info);
    // Chip and icon follow the proposal, not the mapping, so they stay the same after the user
    // confirms; the status chip shows that change.
    confidence->setIcon(p.requiresConfirmation ? ClinicalIcon::helpOutline : ClinicalIcon::search);
    auto* title = ShellWidgets::text(titleFor(p), ShellWidgets::Role::label);
    auto* why = ShellWidgets::text(p.explanation, ShellWidgets::Role::small);
    why->setWrap(true);
    auto* source = ShellWidgets::column({title, ShellWidgets::row({confidence}), why}, 8);

    // The controls.
    RowControls c;
    c.status = new ClinicalStatusChip(statusText(mapping, notes));
    c.status->setTone(!mapping ? (notes ? ClinicalStatusTone::info : ClinicalStatusTone::neutral)
                               : (mapping->confirmed ? ClinicalStatusTone::success : ClinicalStatusTone::warning));
    QList<QWidget*> buttons;
    const QString column = titleFor(p);
    if (mapping) {
        c.destination = new ClinicalButton(PatientCsvFields::label(mapping->destination), ClinicalButtonVariant::secondary);
        c.destination->setIcon(mapping->confirmed ? ClinicalIcon::check : ClinicalIcon::helpOutline);
        c.destination->setAccessibleName(column + QStringLiteral(": ") + PatientCsvFields::label(mapping->destination));
        if (mapping->confirmed) {
            c.destination->setToolTip(QStringLiteral("Mapped destination"));
            // Nothing is left to confirm, so the button only displays the destination; Change and
            // Ignore still work.
            c.destination->setOnPressed(nullptr);
            c.destination->setEnabled(false);
        } else {
            c.destination->setToolTip(QStringLiteral("Confirm this suggested destination"));
            // The handler runs long after buildRow has returned, when the optional behind the
            // reference is gone, so it needs its own copy.
            const CsvColumnMapping m = *mapping;
            // Confirming keeps the suggested source columns and destination, unlike
            // chooseDestination, which starts from this column alone.
            c.destination->setOnPressed([this, index, m] {
                if (_onMapping)
                    _onMapping(index, CsvColumnMapping{m.sourceIndexes, m.destination, m.composed, true, QStringLiteral(" ")});
            });
        }
        buttons.append(c.destination);
    }
    c.change = new ClinicalButton(QStringLiteral("Change"), ClinicalButtonVariant::secondary);
    c.change->setIcon(ClinicalIcon::eventRepeat);
    c.change->setToolTip(QStringLiteral("Choose destination field"));
    c.change->setAccessibleName(QStringLiteral("Change destination of ") + column);
    ClinicalButton* change = c.change;
    // The menu is a local object: exec blocks until it closes, and chooseDestination runs before
    // exec returns. Closing it without a pick reports nothing.
    c.change->setOnPressed([this, index, change] {
        QMenu menu(change);
        menu.setAccessibleName(QStringLiteral("Destination field"));
        for (const PatientCsvField field : PatientCsvFields::all) {
            QAction* a = menu.addAction(PatientCsvFields::label(field));
            connect(a, &QAction::triggered, this, [this, index, field] { chooseDestination(index, field); });
        }
        menu.setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; padding: 0 16px; }"));
        menu.exec(change->mapToGlobal(QPoint(0, change->height())));
    });
    buttons.append(c.change);
    if (mapping) {
        c.ignoreOrNotes = new ClinicalButton(QStringLiteral("Ignore"), ClinicalButtonVariant::quiet, [this, index] {
            // An empty optional tells the caller to drop the mapping.
            if (_onMapping)
                _onMapping(index, std::nullopt);
        });
        c.ignoreOrNotes->setAccessibleName(QStringLiteral("Ignore ") + column);
    } else {
        c.ignoreOrNotes = new ClinicalButton(notes ? QStringLiteral("Keep ignored") : QStringLiteral("Append to notes"),
                                             ClinicalButtonVariant::quiet, [this, index, notes] {
                                                 if (_onNotes)
                                                     _onNotes(index, !notes);
                                             });
        c.ignoreOrNotes->setIcon(notes ? ClinicalIcon::close : ClinicalIcon::editNote);
        c.ignoreOrNotes->setAccessibleName((notes ? QStringLiteral("Keep ignored: ") : QStringLiteral("Append to notes: "))
                                           + column);
    }
    buttons.append(c.ignoreOrNotes);
    auto* controls = ShellWidgets::column({ShellWidgets::row({c.status}), ClinicalWrapLayout::hostOf(buttons)}, 12);
    // The controls are stored by value, so fill in every pointer before this line.
    _rows.insert(index, c);

    // Side by side, half of the width each, from 720 px; stacked below it or with large text.
    auto* row = new ClinicalAdaptiveRow(source, controls, 720);
    row->setStretch(1, 1);
    row->setSpacing(24, 16);
    row->setTrailAlignment(Qt::AlignLeft | Qt::AlignTop, Qt::AlignLeft | Qt::AlignTop);
    row->setStackWhen([](const QWidget* w) { return AppTheme::textScaleFactor(w) >= 1.5; });
    auto* card = new ClinicalCard(row);
    // Only an unconfirmed suggestion gets the warning; an ignored column needs no decision and
    // keeps the plain card.
    if (mapping && !mapping->confirmed) {
        card->setTone(ClinicalCardTone::warning);
        card->setTitle(QStringLiteral("Mapping needs review"));
    }
    card->setSemanticLabel(column);
    return card;
}
