#pragma once

#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ClinicalButton;
class ClinicalCard;
class ClinicalPageHeader;
class ClinicalTextLabel;
class ClinicPlainExportCommand;

// "Take your clinic with you", opened from Settings: says what the plain clinic export is and
// what is in it, runs the export (a signed-in doctor, confirmed by presence, saving where they
// choose) and writes one "export_clinic" access-log entry for every outcome. One export at a
// time: the button is busy from the confirmation until the save has ended. Leaving the screen
// does not stop a running export; its message is then not shown.
class ClinicExportScreen : public QWidget {
    Q_OBJECT
public:
    static const QString kDialogTitle;     // "Save a plain copy of the clinic"
    static const QString kSuggestedName;   // "halvyra-clinic-export.zip"
    static const QString kAuditAction;     // "export_clinic"

    // What the screen runs on; the program's by default (tests replace it).
    struct Environment {
        std::shared_ptr<ClinicPlainExportCommand> command;
        // Writes one access-log entry (action, entity type, entity id).
        std::function<void(const QString&, const QString&, const QString&)> record;
    };
    static Environment production();

    explicit ClinicExportScreen(QWidget* parent = nullptr);
    ClinicExportScreen(Environment environment, QWidget* parent = nullptr);

    bool busy() const { return _busy; }
    const std::optional<QString>& writtenPath() const { return _writtenPath; }
    ClinicalButton* exportButton() const { return _button; }
    // The last message shown, and its tone (tests and screen readers).
    const QString& lastMessage() const { return _lastMessage; }

    // The export button's action.
    void exportClinic();

    // What one run came to: the outcome logged and the message to show (empty: none).
    struct RunResult {
        QString outcome;
        QString message;
        ClinicalStatusTone tone = ClinicalStatusTone::info;
        std::optional<QString> savedPath;
    };
    // One run, off the UI thread; `onAuthorized` is called once the grant is in hand.
    static RunResult run(const Environment& environment, const std::function<void()>& onAuthorized);

private:
    void setBusy(bool busy);
    void present(const RunResult& result);

    Environment _env;
    ClinicalButton* _button = nullptr;
    ClinicalCard* _writtenCard = nullptr;
    ClinicalTextLabel* _writtenLabel = nullptr;
    bool _busy = false;
    bool _running = false;
    std::optional<QString> _writtenPath;
    QString _lastMessage;
};
