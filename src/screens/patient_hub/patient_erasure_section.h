#pragma once

#include "services/privacy/erasure_receipt.h"
#include "services/privacy/retention.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalSection;
class QWidget;

// The patient hub's "Erase this record": who may start it, the checks before anything is
// written, the confirmation, the presence grant (an erasure cannot be undone), the access-log
// entries, the receipt and closing the hub afterwards. A child object of the hub.
class PatientErasureSection : public QObject {
public:
    struct Options {
        std::function<bool()> mayErase;  // the clinic user's capability to delete a patient record
        std::function<std::optional<RetentionStatus>(const QString& number)> statusFor;
        // The presence grant for the erasure digest; throws PrivilegedActionDenied.
        std::function<PrivilegedActionGrant(const QByteArray& digest)> authorize;
        std::function<void(const PrivilegedActionGrant& grant, const QByteArray& digest)> consume;
        std::function<ErasureReceipt(const QString& number)> erase;
        std::function<void(const QString& action, const QString& entityType, const QString& entityId)> log;
        std::function<QDateTime()> nowUtc;
    };

    static const QString kOnlyDoctor;  // "Only a doctor can erase a patient record."
    // The request entry could not be logged: nothing was started.
    static const QString kNotLogged;

    // The hub's section object, made on the first call.
    static PatientErasureSection* of(QWidget* hub, const QString& patientNumber, std::function<bool()> canUsePatient,
                                     std::function<void()> closeHub, Options options = {});
    ClinicalSection* section();
    ~PatientErasureSection() override;
    void erasePatient();
    // From the first press until the action ends (its button is busy meanwhile).
    bool isRunning() const { return _running; }
    // SHA-256 of "Halvyra/v1/patient-erasure|" and the canonical number: what the grant covers.
    static QByteArray erasureDigest(const QString& patientNumber);

private:
    PatientErasureSection(QWidget* hub, QString number, std::function<bool()> canUse, std::function<void()> closeHub,
                          Options options);
    void confirmAndErase();
    void runErasure(const PrivilegedActionGrant& grant);
    void showReceipt(const ErasureReceipt& receipt);
    void setRunning(bool running);

    QPointer<QWidget> _hub;
    QString _number;
    std::function<bool()> _canUse;
    std::function<void()> _closeHub;
    Options _o;
    bool _running = false;
    QPointer<ClinicalButton> _button;
    QPointer<QWidget> _reason;  // "Only a doctor can erase a patient record." under a disabled button
    int _userListener = 0;
    int _rosterListener = 0;
    // The button follows who is signed in: enabled for whom the roster lets erase, else
    // disabled with the reason beneath it.
    void refreshAllowed();
};
