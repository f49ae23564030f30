/*
 * Shows a sample of staged CSV rows, one outcome at a time, under a row of exclusive choice chips.
 * The constructor builds the chips and the layout once, then calls rebuild(), which filters _rows
 * by _selected and puts either a data table or an empty-state view below the chips. setRows() and
 * select() each change one of these two inputs and run rebuild() again. The chips stand in the
 * order of kOrder, so a position in one list is a position in the other.
 */
#include "screens/csv_import/csv_preview_table.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QButtonGroup>
#include <QVBoxLayout>

namespace {

// In the order of the enum (chip() indexes by it).
constexpr CsvPreviewDisposition kOrder[] = {CsvPreviewDisposition::valid, CsvPreviewDisposition::repaired,
                                            CsvPreviewDisposition::duplicate, CsvPreviewDisposition::ambiguous,
                                            CsvPreviewDisposition::rejected};

// Valid and duplicate share the check icon, so the label is what tells these two chips apart.
ClinicalIcon iconOf(CsvPreviewDisposition d)
{
    switch (d) {
    case CsvPreviewDisposition::valid:
        return ClinicalIcon::check;
    case CsvPreviewDisposition::repaired:
        return ClinicalIcon::refresh;
    case CsvPreviewDisposition::duplicate:
        return ClinicalIcon::check;
    case CsvPreviewDisposition::ambiguous:
        return ClinicalIcon::helpOutline;
    case CsvPreviewDisposition::rejected:
        return ClinicalIcon::errorOutline;
    }
    return ClinicalIcon::none;
}

// Fixed names for the row keys, separate from label() so that a change of the displayed wording
// leaves the keys as they are; a duplicate, for one, is displayed as "Merged duplicate".
const char* valueName(CsvPreviewDisposition d)
{
    switch (d) {
    case CsvPreviewDisposition::valid:
        return "valid";
    case CsvPreviewDisposition::repaired:
        return "repaired";
    case CsvPreviewDisposition::duplicate:
        return "duplicate";
    case CsvPreviewDisposition::ambiguous:
        return "ambiguous";
    case CsvPreviewDisposition::rejected:
        return "rejected";
    }
    return "";
}

// Gives the trimmed text of one field, or `missing` when the value is null or holds only white
// space: " 555 " becomes "555", and "   " becomes the replacement text.
QString cellText(const JsonObject& values, const QString& key, const QString& missing)
{
    const JsonValue& v = values.value(key);
    const QString text = v.isNull() ? QString() : TextUtils::trim(ValueText::of(v));
    return text.isEmpty() ? missing : text;
}

}  // namespace

CsvPreviewTable::CsvPreviewTable(QList<CsvPreviewRow> rows, QWidget* parent) : QWidget(parent), _rows(std::move(rows))
{
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    QList<QWidget*> chips;
    for (const CsvPreviewDisposition d : kOrder) {
        auto* chip = new ClinicalChoiceChip(label(d), iconOf(d));
        chip->setAccessibleName(label(d));
        // Taken from _selected, so the chip that starts checked agrees with the rows the first
        // rebuild() lets through.
        chip->setChecked(d == _selected);
        group->addButton(chip);
        connect(chip, &QAbstractButton::clicked, this, [this, d] { select(d); });
        _chips.append(chip);
        chips.append(chip);
    }
    auto* filter = ClinicalWrapLayout::hostOf(chips);
    filter->setAccessibleName(QStringLiteral("Filter preview rows by outcome"));
    _content = new QWidget;
    _body = new QVBoxLayout(_content);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(16);
    // The filter has to stay the first item of _body: rebuild() takes the item at index 1 as the
    // view to replace.
    _body->addWidget(filter);
    auto* section = new ClinicalSection(QStringLiteral("Representative preview"), _content);
    section->setDescription(QStringLiteral(
        "Inspect a bounded sample by outcome. The full file remains streamed and is never loaded into this screen."));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(section);
    rebuild();
}

QString CsvPreviewTable::label(CsvPreviewDisposition d)
{
    switch (d) {
    case CsvPreviewDisposition::valid:
        return QStringLiteral("Valid");
    case CsvPreviewDisposition::repaired:
        return QStringLiteral("Repaired");
    case CsvPreviewDisposition::duplicate:
        return QStringLiteral("Merged duplicate");
    case CsvPreviewDisposition::ambiguous:
        return QStringLiteral("Ambiguous");
    case CsvPreviewDisposition::rejected:
        return QStringLiteral("Rejected");
    }
    return QString();
}

// The record number alone would not separate two rows of one source record with different
// outcomes, so the outcome's name is part of the key.
QString CsvPreviewTable::keyOf(const CsvPreviewRow& row)
{
    return QStringLiteral("csv-preview-") + QString::number(row.sourceRecord) + u'-' + QLatin1String(valueName(row.disposition));
}

// The five texts must keep the order of the columns declared in rebuild(). At most two issue
// messages are used: with three issues, the first two are joined by a bullet and the third is left
// out.
QStringList CsvPreviewTable::cellsOf(const CsvPreviewRow& row)
{
    QStringList messages;
    for (qsizetype i = 0; i < row.issues.size() && i < 2; ++i)
        messages.append(row.issues.at(i).message);
    // Without this a merged row that has no issues would read "No issues detected", with nothing
    // to say why it is not imported on its own.
    if (messages.isEmpty() && row.disposition == CsvPreviewDisposition::duplicate)
        messages.append(QStringLiteral("The same patient as an earlier row of this file; imported once with it."));
    return {QString::number(row.sourceRecord),
            cellText(row.values, QStringLiteral("patient_name"), QStringLiteral("Name unavailable")),
            cellText(row.values, QStringLiteral("mobile_number"), QStringLiteral("Not available")),
            label(row.disposition) + QStringLiteral(" row"),
            messages.isEmpty() ? QStringLiteral("No issues detected") : messages.join(QStringLiteral(" \u2022 "))};
}

// The enum value is the index; QList::value answers a null pointer for an index outside the list.
ClinicalChoiceChip* CsvPreviewTable::chip(CsvPreviewDisposition d) const { return _chips.value(int(d)); }

void CsvPreviewTable::setRows(QList<CsvPreviewRow> rows)
{
    _rows = std::move(rows);
    rebuild();
}

void CsvPreviewTable::select(CsvPreviewDisposition d)
{
    // The chips are set even when the outcome stays the same, so a call from code and a click end
    // in the same state. The exclusive group refuses to uncheck its checked chip, but checking the
    // new one unchecks it.
    for (qsizetype i = 0; i < _chips.size(); ++i)
        _chips.at(i)->setChecked(kOrder[i] == d);
    if (d == _selected)
        return;
    _selected = d;
    rebuild();
}

void CsvPreviewTable::rebuild()
{
    QList<ClinicalDataRow> rows;
    for (const auto& r : _rows)
        if (r.disposition == _selected)
            rows.append(ClinicalDataRow{keyOf(r), cellsOf(r), {}});
    // On the first call _body holds only the filter, so there is no old view and the new one is
    // appended.
    QWidget* old = _body->count() > 1 ? _body->itemAt(1)->widget() : nullptr;
    QWidget* next = nullptr;
    // Both are cleared first, so that after a rebuild exactly one of table() and emptyView() is
    // non-null.
    _table = nullptr;
    _empty = nullptr;
    if (rows.isEmpty()) {
        _empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No rows in this category"));
        _empty->setMessage(QStringLiteral("Choose another outcome filter to continue the review."));
        next = _empty;
    } else {
        _table = new ClinicalDataTable({ClinicalDataColumn{QStringLiteral("Source row"), true},
                                        ClinicalDataColumn{QStringLiteral("Patient name")},
                                        ClinicalDataColumn{QStringLiteral("Mobile number")},
                                        ClinicalDataColumn{QStringLiteral("Outcome")},
                                        ClinicalDataColumn{QStringLiteral("Issue detail")}},
                                       rows, label(_selected) + QStringLiteral(" CSV preview rows"), 860, 24);
        // The height follows the row count up to a cap: 8 rows give 56 + 48 * 8 = 440, while 9
        // rows would give 488 and are held at 480.
        _table->setFixedHeight(std::min<int>(480, 56 + 48 * int(rows.size())));  // longer samples scroll inside
        auto* card = new ClinicalCard(_table);
        card->setPadding(QMargins());
        next = card;
    }
    if (old) {
        _body->replaceWidget(old, next);
        old->deleteLater();
    } else {
        _body->addWidget(next);
    }
}
