#pragma once

#include "services/clinical_file_save_result.h"
#include "services/legacy_import/import_report.h"
#include "widgets/clinical/clinical_pop_guard.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalLinearProgress;
class ClinicalProgress;
class ClinicalTextLabel;
class QVBoxLayout;

// "Bring in old clinic records", opened from Settings: staff choose the folder that holds the
// export bundle of the earlier clinic system, start the import, watch its progress and read a
// report card that says what came across and what did not, down to each record that failed.
// The card can be saved as a plain-text report. While an import runs the page takes no input
// and refuses to be closed.
class VaskeronImportScreen : public QWidget, public ClinicalPopGuard {
    Q_OBJECT
public:
    static const QString kTitle;         // "Bring in old clinic records"
    static const QString kPickerTitle;   // "Choose the folder holding the clinic files"
    static const QString kSaveTitle;     // "Save the import report"

    using Progress = std::function<void(const QString& message, double fraction)>;
    struct Environment {
        // Runs one import (off the UI thread); the program's import service by default.
        std::function<ImportReport(const QString& folder, const Progress& progress)> runImport;
        // Asks for a folder; calls back with it only when one was chosen.
        std::function<void(QWidget* context, std::function<void(const QString& folder)> chosen)> pickFolder;
        // Writes the report text where staff choose (the save dialog titled kSaveTitle). Runs
        // off the UI thread.
        std::function<ClinicalFileSaveResult(const QString& suggestedName, const QByteArray& text)> saveReport;
    };
    static Environment production();

    explicit VaskeronImportScreen(QWidget* parent = nullptr);
    explicit VaskeronImportScreen(Environment environment, QWidget* parent = nullptr);

    bool allowsPop() const override { return !_running; }

    // The actions of the page's buttons.
    void chooseFolder();
    void setFolder(const QString& folder);
    void startImport();
    void saveReport();

    // What the page shows (tests and screen readers).
    bool running() const { return _running; }
    double progressFraction() const { return _fraction; }
    const QString& progressMessage() const { return _message; }
    const std::optional<QString>& folder() const { return _folder; }
    const std::optional<ImportReport>& report() const { return _report; }
    const std::optional<QString>& failureSentence() const { return _failure; }
    const std::optional<QString>& saveMessage() const { return _saveMessage; }
    ClinicalButton* runButton() const { return _runButton; }
    ClinicalButton* chooseButton() const { return _chooseButton; }
    // The texts of the report card, top to bottom.
    QStringList reportCardLines() const;

    // The sentence shown for whatever the import threw.
    static QString sentenceFor(const std::exception_ptr& failure);

Q_SIGNALS:
    void importFinished();

private:
    void refresh();
    QWidget* buildReportCard(const ImportReport& report);

    Environment _env;
    bool _running = false;
    double _fraction = 0;
    QString _message;
    std::optional<QString> _folder;
    std::optional<ImportReport> _report;
    std::optional<QDateTime> _reportTime;
    std::optional<QString> _failure;
    std::optional<QString> _saveMessage;

    QWidget* _content = nullptr;
    ClinicalTextLabel* _folderTitle = nullptr;
    ClinicalTextLabel* _folderHint = nullptr;
    ClinicalButton* _chooseButton = nullptr;
    ClinicalButton* _runButton = nullptr;
    QWidget* _progressBox = nullptr;
    ClinicalLinearProgress* _bar = nullptr;
    ClinicalProgress* _spinner = nullptr;
    ClinicalTextLabel* _progressText = nullptr;
    QWidget* _failureCard = nullptr;
    ClinicalTextLabel* _failureText = nullptr;
    QVBoxLayout* _reportHost = nullptr;
    QWidget* _reportCard = nullptr;
    QStringList _cardLines;
};
