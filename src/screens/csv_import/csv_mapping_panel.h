#pragma once

#include "services/csv_import/csv_column_mapping.h"
#include "services/csv_import/csv_mapping_proposal.h"

#include <QMap>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalStatusChip;

// "Match columns": one row per source column with the proposed destination, its confidence
// and why, and the controls to confirm it, choose another field, ignore the column or append
// it to the patient notes. The panel never changes what it is given: every press is reported
// through the two callbacks and the screen rebuilds the panel with its new state.
class CsvMappingPanel : public QWidget {
    Q_OBJECT
public:
    using MappingChanged = std::function<void(int sourceIndex, std::optional<CsvColumnMapping> mapping)>;
    using NotesChanged = std::function<void(int sourceIndex, bool append)>;

    CsvMappingPanel(const QList<CsvMappingProposal>& proposals, const QMap<int, CsvColumnMapping>& mappings,
                    const QSet<int>& notesColumns, MappingChanged onMapping, NotesChanged onNotes,
                    QWidget* parent = nullptr);

    // "Ignored", "Added to notes", "Needs confirmation" or "Confirmed".
    static QString statusText(const std::optional<CsvColumnMapping>& mapping, bool appendedToNotes);
    // "88% confidence" for 0.875.
    static QString confidenceText(double confidence);
    // The row title: the header, or "Column n" for a blank one.
    static QString titleFor(const CsvMappingProposal& proposal);

    // The controls of one row, for keyboard use and tests.
    struct RowControls {
        ClinicalStatusChip* status = nullptr;
        ClinicalButton* destination = nullptr;  // absent without a mapping
        ClinicalButton* change = nullptr;
        ClinicalButton* ignoreOrNotes = nullptr;
    };
    RowControls rowControls(int sourceIndex) const { return _rows.value(sourceIndex); }

    // The destination menu's choice for a row, as the "Change" menu reports it.
    void chooseDestination(int sourceIndex, PatientCsvField field);

private:
    QWidget* buildRow(const CsvMappingProposal& proposal, const std::optional<CsvColumnMapping>& mapping, bool notes);

    MappingChanged _onMapping;
    NotesChanged _onNotes;
    QMap<int, RowControls> _rows;
};
