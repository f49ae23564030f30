#pragma once

#include "services/local_record_context.h"
#include "services/privacy/retention.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalSection;
class QVBoxLayout;
class QWidget;

// The patient hub's "Retention" section: the record's retention status as the store derives it,
// and the hold that keeps the record out of retention review and out of reach of erasure. One
// per hub (a child object of it, found again by `of`), so the status survives the hub's page
// rebuilds; the section built last follows each read in place and is shown only while a
// status is held.
class PatientRetentionSection : public QObject {
    Q_OBJECT
public:
    struct Hub {
        std::function<bool()> canUsePatient;
        // The hub's write binding capture; none once the hub's binding is lost.
        std::function<void(std::function<void(std::optional<LocalWriteBinding>)> done)> captureWriteBinding;
        // A read of the status failed: the hub's related-records failure.
        std::function<void()> readFailed;
        std::function<void(const QString& message)> showError;
    };
    struct Options {
        std::function<std::optional<RetentionStatus>(const QString& number)> statusFor;
        // False when nothing was written (stale binding, not exactly one live patient, rebinding).
        std::function<bool(const QString& number, const LocalWriteBinding& binding, bool held, RetentionProfile profile)>
            setRetention;
    };

    static const QString kHoldNotChanged;  // "The hold was not changed. Try again."

    // The hub's section object, made on the first call (the running program's RetentionService
    // unless the options say otherwise).
    static PatientRetentionSection* of(QWidget* hub, const QString& patientNumber, Hub hooks = {}, Options options = {});

    // Reads the status again; a failed read keeps the status shown and reports the failure.
    void load();
    // "Hold this record" / "Release the hold".
    void toggleHold();
    // Forgets the status (the hub's binding was lost): the section is hidden.
    void clear();
    // A new section for the hub's page.
    ClinicalSection* section();

    const std::optional<RetentionStatus>& status() const { return _status; }
    bool isRunning() const { return _running; }
    int reads() const { return _reads; }
    // The card's one line for a status.
    static QString cardText(const RetentionStatus& status);

Q_SIGNALS:
    void changed();

private:
    PatientRetentionSection(QWidget* hub, QString number, Hub hooks, Options options);
    bool usable() const { return !_hub.canUsePatient || _hub.canUsePatient(); }
    void fill();

    QString _number;
    Hub _hub;
    Options _o;
    std::optional<RetentionStatus> _status;
    bool _running = false;
    quint64 _sequence = 0;
    int _reads = 0;
    QPointer<ClinicalSection> _section;
    QPointer<QWidget> _body;
    QPointer<ClinicalButton> _button;
};
