#pragma once

#include "services/csv_import/csv_analysis.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_import_plan.h"
#include "services/csv_import/csv_import_progress.h"
#include "services/csv_import/csv_import_result.h"
#include "services/csv_import/csv_column_mapping.h"
#include "services/csv_import/csv_date_order.h"

#include <QMap>

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalChoiceChip;
class ClinicalChoiceField;
class ClinicalDataTable;
class CsvImportProgressDialog;
class CsvMappingPanel;
class ClinicalProgress;
class ClinicalTextLabel;
class CsvByteSource;
class CsvImportCoordinator;

// The patient CSV import as one page: choose a file, read its layout and proposed columns,
// confirm or change each column's destination, choose the regional interpretation (phone
// country, numeric date order), check every row into the staging copy with a progress bar that
// can be cancelled, review the plan and the first rows, then import in the progress dialog.
// Every coordinator call runs off the UI thread; nothing here changes patients before "Import
// patients" is pressed. Leaving the page discards a staging copy not handed to the dialog.
class CsvImportPreviewScreen : public QWidget {
    Q_OBJECT
public:
    using CoordinatorFactory = std::function<std::unique_ptr<CsvImportCoordinator>()>;
    using SavePathPicker = std::function<QString(const QString& suggestedName)>;
    using OpenPathPicker = std::function<QString()>;

    CsvImportPreviewScreen(CoordinatorFactory factory, OpenPathPicker openPicker = {}, SavePathPicker savePicker = {},
                           QWidget* parent = nullptr);
    ~CsvImportPreviewScreen() override;

    // Reads the file at path (as if chosen in the file dialog).
    void openFile(const QString& path);

    enum class Step { choosing, analysing, confirming, staging, preview, committing, done, failed };
    Step step() const { return _step; }
    QString sessionId() const { return _sessionId; }
    const std::optional<CsvImportResult>& result() const { return _result; }

    // Controls, for keyboard use and tests.
    ClinicalButton* primaryButton() const { return _primary; }
    ClinicalButton* secondaryButton() const { return _secondary; }
    ClinicalProgress* progress() const { return _progress; }
    ClinicalDataTable* table() const { return _table; }
    CsvMappingPanel* mappingPanel() const { return _panel; }
    ClinicalChoiceField* dateOrderField() const { return _dateOrderField; }
    ClinicalChoiceChip* dateOrderConfirmation() const { return _dateOrderConfirm; }
    CsvImportProgressDialog* progressDialog() const { return _dialog; }
    QString statusText() const;

    // The mapping state the panel edits, stored under each mapping's first source index.
    const QMap<int, CsvColumnMapping>& mappings() const { return _mappings; }
    const QMap<int, QString>& notesColumns() const { return _notesColumns; }
    void changeMapping(int sourceIndex, std::optional<CsvColumnMapping> mapping);
    void changeAppendToNotes(int sourceIndex, bool append);
    void setDateOrder(CsvDateOrder order, bool confirmed);
    bool mappingConfirmed() const;
    bool canStage() const;
    // The mappings in the order staging receives them.
    QList<CsvColumnMapping> orderedMappings() const;

private:
    void showStep(Step step);
    void analyse();
    void confirmLayout();
    void stage();
    void onStaged(const CsvImportProgress& last);
    void commit();
    void saveReviewRows();
    void discardAndClose();
    void fail(const QString& sentence);
    void setTable(const QStringList& columns, const QList<QStringList>& rows);
    void initializeMappings();
    void rebuildMapping();
    void refreshStageAction();
    void onDialogClosed(std::optional<QVariant> value);

    CoordinatorFactory _factory;
    OpenPathPicker _openPicker;
    SavePathPicker _savePicker;
    std::shared_ptr<CsvImportCoordinator> _coordinator;
    std::shared_ptr<const CsvByteSource> _source;
    std::optional<CsvAnalysis> _analysis;
    std::optional<CsvImportPlan> _plan;
    std::optional<CsvImportResult> _result;
    CsvCancellationToken _token;
    QString _sessionId;
    Step _step = Step::choosing;
    QMap<int, CsvColumnMapping> _mappings;
    QList<int> _mappingOrder;
    QMap<int, QString> _notesColumns;
    QString _phoneCountry = QStringLiteral("IN");
    CsvDateOrder _dateOrder = CsvDateOrder::dayMonthYear;
    bool _dateOrderConfirmed = true;
    bool _updateMatched = true;
    bool _handedToDialog = false;
    bool _stagingDiscarded = false;

    ClinicalTextLabel* _status = nullptr;
    ClinicalProgress* _progress = nullptr;
    ClinicalDataTable* _table = nullptr;
    QWidget* _tableHost = nullptr;
    QWidget* _mappingHost = nullptr;
    CsvMappingPanel* _panel = nullptr;
    ClinicalChoiceField* _dateOrderField = nullptr;
    ClinicalChoiceChip* _dateOrderConfirm = nullptr;
    ClinicalChoiceChip* _updateMatchedChip = nullptr;
    CsvImportProgressDialog* _dialog = nullptr;
    ClinicalButton* _primary = nullptr;
    ClinicalButton* _secondary = nullptr;
};
