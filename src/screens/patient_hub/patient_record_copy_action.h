#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class ClinicalButton;
class PatientRecordExportCommand;
struct PatientRecordExportAuditReceipt;
class QWidget;

// The patient hub's "Give this patient their record": offered, at the top of the Documents
// section, only to a user who may export a patient record (asked once when the hub opens), it
// runs the record export command for the hub's patient and tells the user in one message what
// happened. One copy at a time: the button is busy while one runs. A child object of the hub.
class PatientRecordCopyAction : public QObject {
public:
    static const QString kUncertain;  // "Export status is uncertain. ..."

    // The hub's action object, made (and its capability asked) on the first call; `command`
    // defaults to the program's.
    static PatientRecordCopyAction* of(QWidget* hub, const QString& patientNumber, std::function<bool()> canUsePatient,
                                       std::shared_ptr<PatientRecordExportCommand> command = nullptr);

    // A new button for the hub's current page (hidden until the capability is known to allow).
    ClinicalButton* button();
    bool allowed() const { return _allowed; }
    // The capability has been answered (allowed stays false until then).
    bool capabilityKnown() const { return _known; }
    bool running() const { return _running; }
    void givePatientTheirRecord();

    // The message an outcome shows, and whether it is shown as an error.
    static QString messageFor(const PatientRecordExportAuditReceipt& receipt, bool* error);

private:
    PatientRecordCopyAction(QWidget* hub, QString number, std::function<bool()> canUse,
                            std::shared_ptr<PatientRecordExportCommand> command);
    void loadCapability();
    void refreshButton();
    void show(const QString& message, bool error);

    QPointer<QWidget> _hub;
    QString _number;
    std::function<bool()> _canUse;
    std::shared_ptr<PatientRecordExportCommand> _command;
    QPointer<ClinicalButton> _button;
    bool _allowed = false;
    bool _known = false;
    bool _running = false;
};
