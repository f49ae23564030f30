#pragma once

#include "services/csv_import/csv_preview_disposition.h"
#include "services/csv_import/csv_preview_row.h"

#include <QList>
#include <QWidget>

class ClinicalChoiceChip;
class ClinicalDataTable;
class ClinicalStateView;
class QVBoxLayout;

// "Representative preview": the bounded sample of staged rows, one outcome at a time. Four
// choice chips (Valid, Repaired, Ambiguous, Rejected) pick the outcome shown, Valid first;
// the chosen outcome stays when the table gets other rows. Display only.
class CsvPreviewTable : public QWidget {
    Q_OBJECT
public:
    explicit CsvPreviewTable(QList<CsvPreviewRow> rows, QWidget* parent = nullptr);

    void setRows(QList<CsvPreviewRow> rows);
    CsvPreviewDisposition selected() const { return _selected; }
    void select(CsvPreviewDisposition disposition);

    ClinicalChoiceChip* chip(CsvPreviewDisposition disposition) const;
    ClinicalDataTable* table() const { return _table; }
    ClinicalStateView* emptyView() const { return _empty; }

    // "Valid", "Repaired", "Ambiguous", "Rejected".
    static QString label(CsvPreviewDisposition disposition);
    // The table row of a preview row: source record, name, mobile, outcome chip text, issue detail.
    static QStringList cellsOf(const CsvPreviewRow& row);
    // "csv-preview-42-ambiguous".
    static QString keyOf(const CsvPreviewRow& row);

private:
    void rebuild();

    QList<CsvPreviewRow> _rows;
    CsvPreviewDisposition _selected = CsvPreviewDisposition::valid;
    QList<ClinicalChoiceChip*> _chips;
    QVBoxLayout* _body = nullptr;
    QWidget* _content = nullptr;
    ClinicalDataTable* _table = nullptr;
    ClinicalStateView* _empty = nullptr;
};
