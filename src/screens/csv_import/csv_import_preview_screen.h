#pragma once

#include "services/csv_import/csv_analysis.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_column_mapping.h"
#include "services/csv_import/csv_date_order.h"
#include "services/csv_import/csv_import_plan.h"
#include "services/csv_import/csv_import_progress.h"
#include "services/csv_import/csv_import_result.h"
#include "services/csv_import/csv_import_review.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QMap>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalChoiceField;
class ClinicalProgress;
class ClinicalScaffold;
class ClinicalStatusChip;
class ClinicalToggleTile;
class CsvByteSource;
class CsvImportCoordinator;
class CsvImportProgressDialog;
class CsvIssueSummary;
class CsvMappingPanel;
class CsvPreviewTable;
class QVBoxLayout;

// The page that takes one chosen patient CSV file from analysis through column mapping and
// staging to the decision to import. Nothing here changes patients: analysis reads the file,
// staging writes the encrypted staging session, and "Import patients" opens the commit dialog.
// The page pops its route with a CsvImportCompletionAction (as an int) after a committed
// import, and with nothing when the user leaves it; while the import is finalised it cannot be
// closed. Leaving it cancels a running analysis or staging and discards a staging session that
// was not handed to the dialog. Every coordinator call runs off the UI thread.
class CsvImportPreviewScreen : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    CsvImportPreviewScreen(std::shared_ptr<const CsvByteSource> source, std::shared_ptr<CsvImportCoordinator> coordinator,
                           QWidget* parent = nullptr);
    ~CsvImportPreviewScreen() override;

    bool allowsPop() const override { return !_finalising; }

    // The state, for keyboard use and tests.
    bool analysing() const { return _analysing; }
    bool staging() const { return _staging; }
    bool finalising() const { return _finalising; }
    const std::optional<CsvAnalysis>& analysis() const { return _analysis; }
    const std::optional<CsvImportPlan>& plan() const { return _plan; }
    const std::optional<CsvImportReview>& review() const { return _review; }
    const std::optional<CsvImportProgress>& latestProgress() const { return _progress; }
    std::optional<QString> errorMessage() const { return _error; }
    QString sessionId() const { return _sessionId; }
    const std::optional<CsvImportResult>& result() const { return _result; }
    bool updateMatchedPatients() const { return _updateMatched; }
    // The phase chip's text and tone name ("Mapping review", ...).
    QString phaseStatus() const;

    ClinicalButton* stageButton() const { return _stageButton; }
    ClinicalButton* stopButton() const { return _stopButton; }
    ClinicalButton* importButton() const { return _importButton; }
    ClinicalButton* retryButton() const { return _retryButton; }
    ClinicalProgress* progress() const { return _progressBar; }
    CsvMappingPanel* mappingPanel() const { return _panel; }
    CsvPreviewTable* previewTable() const { return _table; }
    CsvIssueSummary* issueSummary() const { return _summary; }
    ClinicalChoiceField* dateOrderField() const { return _dateOrderField; }
    ClinicalToggleTile* dateOrderConfirmation() const { return _dateOrderConfirm; }
    ClinicalToggleTile* updateMatchedSwitch() const { return _updateMatchedSwitch; }
    // "encoding", "separator" or "header": the structural confirmation's check box, or null.
    ClinicalToggleTile* structuralConfirmation(const QString& which) const;
    CsvImportProgressDialog* progressDialog() const { return _dialog; }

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

    // The actions, as their buttons run them.
    void stage();
    void stopStaging();
    void startImport();

private:
    void analyze();
    void initializeMappings();
    void onStagingEnded(std::optional<CsvImportProgress> last, bool cancelled);
    void stagingFailed(std::exception_ptr failure);
    void onDialogClosed(std::optional<QVariant> value);
    void closeWith(std::optional<QVariant> value);
    void rebuild();
    void rebuildActions();
    void refreshProgress();
    QWidget* buildBody();
    QWidget* buildMappingLayout();
    QWidget* buildReviewLayout();
    QWidget* buildAnalysisConfirmations();
    QWidget* buildNormalizationOptions();
    QWidget* errorBanner() const;

    std::shared_ptr<const CsvByteSource> _source;
    std::shared_ptr<CsvImportCoordinator> _coordinator;
    std::optional<CsvAnalysis> _analysis;
    std::optional<CsvImportProgress> _progress;
    std::optional<CsvImportPlan> _plan;
    std::optional<CsvImportReview> _review;
    std::optional<CsvImportResult> _result;
    std::optional<CsvCancellationToken> _token;
    QMap<int, CsvColumnMapping> _mappings;
    QList<int> _mappingOrder;
    QMap<int, QString> _notesColumns;
    bool _analysing = true;
    bool _staging = false;
    bool _finalising = false;
    bool _handedToDialog = false;
    bool _encodingConfirmed = false;
    bool _separatorConfirmed = false;
    bool _headerConfirmed = false;
    bool _dateOrderConfirmed = false;  // staff confirm the order; nothing confirms it for them
    bool _updateMatched = true;
    QString _phoneCountry = QStringLiteral("IN");
    CsvDateOrder _dateOrder = CsvDateOrder::dayMonthYear;
    std::optional<QString> _error;
    QString _sessionId;
    bool _closed = false;

    ClinicalScaffold* _scaffold = nullptr;
    ClinicalStatusChip* _phaseChip = nullptr;
    ClinicalButton* _backButton = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QWidget* _body = nullptr;
    ClinicalButton* _stageButton = nullptr;
    ClinicalButton* _stopButton = nullptr;
    ClinicalButton* _importButton = nullptr;
    ClinicalButton* _retryButton = nullptr;
    ClinicalProgress* _progressBar = nullptr;
    CsvMappingPanel* _panel = nullptr;
    CsvPreviewTable* _table = nullptr;
    CsvIssueSummary* _summary = nullptr;
    ClinicalChoiceField* _dateOrderField = nullptr;
    ClinicalToggleTile* _dateOrderConfirm = nullptr;
    ClinicalToggleTile* _updateMatchedSwitch = nullptr;
    QMap<QString, ClinicalToggleTile*> _structural;
    CsvImportProgressDialog* _dialog = nullptr;
};
