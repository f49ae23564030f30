#pragma once

#include "screens/csv_import/csv_import_completion_action.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_import_policy.h"
#include "services/csv_import/csv_import_result.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QWidget>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalDialog;
class ClinicalProgress;
class CsvImportCoordinator;
class QVBoxLayout;

// The modal dialog of "Import patients": it commits the reviewed staging session in one local
// transaction with a progress bar and a stop (which rolls the transaction back), then shows the
// result with the completion actions and the export of the rows needing review, or the failure
// with retry and discard. It is popped with a CsvImportCompletionAction (as an int) after a
// completion action, and with nothing after a discard or a dismissal. The commit runs off the
// UI thread; a late answer of an earlier attempt, or one after the dialog closed, is dropped.
class CsvImportProgressDialog : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    enum class View { committing, failure, result };
    using Committed = std::function<void(const CsvImportResult&)>;

    CsvImportProgressDialog(std::shared_ptr<CsvImportCoordinator> coordinator, QString sessionId, CsvImportPolicy policy,
                            Committed onCommitted, QWidget* parent = nullptr);
    ~CsvImportProgressDialog() override;

    // Told when the staging session was discarded from the failure view (before the pop).
    void setOnDiscarded(std::function<void()> onDiscarded) { _onDiscarded = std::move(onDiscarded); }

    // Starts the first commit attempt (the screen calls it once the dialog is shown).
    void start();

    bool allowsPop() const override { return !_committing && !_discarding && !_exporting; }
    // The place of the current view in the modal area (the barrier asks at every resize).
    Q_INVOKABLE QSize placementFor(QSize area) const;

    View view() const;
    ClinicalDialog* current() const { return _dialog; }
    ClinicalProgress* progress() const { return _progress; }
    ClinicalButton* button(const QString& label) const;
    const std::optional<CsvImportResult>& result() const { return _result; }
    std::optional<QString> notice() const { return _notice; }

    // "800 ms", "42 s", "2 min 5 s".
    static QString formatDuration(std::chrono::microseconds duration);
    // The result's count tiles per line: 1 from a text scale of 1.5, else 3 from 520 px of
    // width, 2 from 320 px, 1 below.
    static int tilesPerLine(int width, double textScale = 1.0);
    // rows.CSV stays, rows becomes rows.csv, rows.txt becomes rows.txt.csv.
    static QString withCsvSuffix(const QString& path);
    static QString failureMessage(std::exception_ptr failure);

private:
    void commit();
    void discard();
    void finish(CsvImportCompletionAction action);
    void exportRejectedRows();
    void confirmProtectedHealthExport(std::function<void(bool)> answer);
    void showMessage(const QString& text, bool error = false);
    void closeWith(std::optional<CsvImportCompletionAction> action);
    void rebuild();
    QWidget* resultContent();
    QWidget* notice(const QString& title) const;

    std::shared_ptr<CsvImportCoordinator> _coordinator;
    QString _sessionId;
    CsvImportPolicy _policy;
    Committed _onCommitted;
    std::function<void()> _onDiscarded;
    CsvCancellationToken _token;

    std::optional<CsvImportResult> _result;
    std::exception_ptr _failure;
    bool _committing = false;
    bool _discarding = false;
    bool _exporting = false;
    bool _closed = false;
    std::optional<QString> _notice;
    bool _noticeIsError = false;
    int _attempt = 0;
    double _fraction = 0;
    QString _progressDetail;

    QVBoxLayout* _layout = nullptr;
    ClinicalDialog* _dialog = nullptr;
    ClinicalProgress* _progress = nullptr;
};
