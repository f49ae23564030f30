#pragma once

#include "services/csv_import/csv_import_plan.h"
#include "services/csv_import/csv_issue.h"

#include <QList>
#include <QWidget>

class ClinicalCard;
class ClinicalStatusChip;
class ClinicalTextLabel;

// The import plan before anything is committed: one card ("Plan ready", or "Rows need a
// decision" while rows are ambiguous or rejected) with a status chip and six count tiles (new,
// matched, updates, repaired, ambiguous, rejected), six to a line from 620 px, two below, one
// under 300 px. Display only.
class CsvIssueSummary : public QWidget {
    Q_OBJECT
public:
    CsvIssueSummary(const CsvImportPlan& plan, const QList<CsvIssue>& issues, QWidget* parent = nullptr);

    static bool needsDecision(const CsvImportPlan& plan) { return plan.ambiguousRows + plan.rejectedRows > 0; }
    // Tiles per line for the available width.
    static int tilesPerLine(int width, double textScale = 1.0);
    // The line that accounts for every row of the file by its one outcome.
    static QString accountingText(const CsvImportPlan& plan);

    ClinicalCard* card() const { return _card; }
    ClinicalStatusChip* status() const { return _status; }
    QWidget* tiles() const { return _tiles; }
    ClinicalTextLabel* accounting() const { return _accounting; }

private:
    ClinicalCard* _card = nullptr;
    ClinicalStatusChip* _status = nullptr;
    QWidget* _tiles = nullptr;
    ClinicalTextLabel* _accounting = nullptr;
};
