#pragma once

#include "services/csv_import/csv_analysis.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_import_plan.h"
#include "services/csv_import/csv_import_progress.h"
#include "services/csv_import/csv_import_result.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalDataTable;
class ClinicalProgress;
class ClinicalTextLabel;
class CsvByteSource;
class CsvImportCoordinator;

// The patient CSV import as one page: choose a file, read its layout and proposed columns,
// confirm them, check every row into the staging copy with a progress bar that can be
// cancelled, review the plan and the first rows, import in one step, then save the rows that
// need review. Every coordinator call runs off the UI thread; nothing here changes patients
// before "Import" is pressed. Leaving the page discards the staging copy.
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
    QString statusText() const;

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

    ClinicalTextLabel* _status = nullptr;
    ClinicalProgress* _progress = nullptr;
    ClinicalDataTable* _table = nullptr;
    QWidget* _tableHost = nullptr;
    ClinicalButton* _primary = nullptr;
    ClinicalButton* _secondary = nullptr;
};
