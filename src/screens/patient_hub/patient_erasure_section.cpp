/*
 * Offers the destructive "erase this patient" action on the patient hub and carries it through a
 * chain of background steps. A press checks the user's permission, then the retention status, then
 * asks for confirmation and a presence grant; only then is the request logged, the grant consumed
 * and the record erased, with a receipt at the end. One running flag spans the whole chain, so
 * each way out has to clear it. Between steps the code checks again that the section still exists
 * and the hub may still use the patient, since either can change while a task or dialog is open.
 * The services are replaceable functions with working defaults.
 */
#include "screens/patient_hub/patient_erasure_section.h"

#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_service.h"
#include "services/patient_number.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"
#include "services/security/crypto_primitives.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCoreApplication>
#include <QWidget>

// Used both as the reason beside the disabled button and as the message when the check after a
// press refuses.
const QString PatientErasureSection::kOnlyDoctor = QStringLiteral("Only a doctor can erase a patient record.");
const QString PatientErasureSection::kNotLogged =
    QStringLiteral("Nothing was erased: the access log could not be written. Try again.");

namespace {

// Closes the dialog with a value that reaches its answer callback: true from the confirming
// button, false from the keeping one. Without a navigator nothing happens.
void closeDialog(QWidget* dialog, bool value)
{
    if (auto* nav = ClinicalNavigator::of(dialog))
        nav->popRouteOf(dialog, QVariant(value));
}

// Fills in only the functions the caller left empty, so a caller can replace one step and keep the
// real services for the others. After this each function used by the flow is set and can be called
// without a check.
PatientErasureSection::Options withDefaults(PatientErasureSection::Options o)
{
    if (!o.mayErase)
        o.mayErase = [] { return ClinicUserStore::shared().can(ClinicCapability::deletePatientRecord); };
    if (!o.statusFor)
        o.statusFor = [](const QString& n) { return RetentionService(RetentionService::processBackend()).statusFor(n); };
    // Authorizing and consuming name the same action kind and are given the same digest, which
    // ties the grant to erasing this one patient.
    if (!o.authorize)
        o.authorize = [](const QByteArray& digest) {
            return PrivilegedActionGuard::instance().authorize(HighRiskActionKind::erasePatientRecord, digest,
                                                               QStringLiteral("patient"), QStringLiteral("patient_erasure"));
        };
    if (!o.consume)
        o.consume = [](const PrivilegedActionGrant& grant, const QByteArray& digest) {
            PrivilegedActionGuard::instance().consume(grant, HighRiskActionKind::erasePatientRecord, digest);
        };
    if (!o.erase)
        o.erase = [](const QString& n) { return PatientErasure(LocalDbService::instance()).erase(n); };
    if (!o.log)
        o.log = [](const QString& action, const QString& type, const QString& id) {
            // An erasure is never started without its entry: a lost write reaches the section.
            ClinicUserStore::shared().recordReported(action, type, id);
        };
    if (!o.nowUtc)
        o.nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
    return o;
}

}  // namespace

// The hub becomes the QObject parent: it destroys the section with itself, and `of` finds the
// section among its children.
PatientErasureSection::PatientErasureSection(QWidget* hub, QString number, std::function<bool()> canUse,
                                             std::function<void()> closeHub, Options options)
    : QObject(hub), _hub(hub), _number(std::move(number)), _canUse(std::move(canUse)), _closeHub(std::move(closeHub)),
      _o(withDefaults(std::move(options)))
{
    setObjectName(QStringLiteral("patient-erasure-section"));
    // A sign-in, a sign-out or a roster change while the hub is open re-decides the button.
    const auto follow = [self = QPointer<PatientErasureSection>(this)] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->refreshAllowed();
            },
            Qt::QueuedConnection);
    };
    _userListener = ClinicUserStore::shared().onCurrentUserChanged(follow);
    _rosterListener = ClinicUserStore::shared().onRosterChanged(follow);
}

// The store is shared and outlives the section, so both listeners must be taken off here. A
// re-check already queued finds its pointer null and does nothing.
PatientErasureSection::~PatientErasureSection()
{
    ClinicUserStore::shared().removeCurrentUserListener(_userListener);
    ClinicUserStore::shared().removeRosterListener(_rosterListener);
}

// Sets the button's action and the visible reason from the current permission. Does nothing until
// section() has made the button.
void PatientErasureSection::refreshAllowed()
{
    if (!_button)
        return;
    bool allowed = false;
    // A permission check that throws counts as a refusal.
    try {
        allowed = _o.mayErase();
    } catch (...) {
        allowed = false;
    }
    // No action at all for a role that may not erase, so no key or click reaches it either.
    _button->setOnPressed(allowed ? std::function<void()>([self = QPointer<PatientErasureSection>(this)] {
        if (self)
            self->erasePatient();
    })
                                  : std::function<void()>());
    if (_reason)
        _reason->setVisible(!allowed);
}

// Returns the hub's existing section for this patient number, so a rebuilt hub page keeps the one
// whose erasure may be running. In that case the callbacks and options passed in are dropped.
// Another number gets a section of its own.
PatientErasureSection* PatientErasureSection::of(QWidget* hub, const QString& patientNumber,
                                                 std::function<bool()> canUsePatient, std::function<void()> closeHub,
                                                 Options options)
{
    for (QObject* child : hub->children())
        if (auto* mine = dynamic_cast<PatientErasureSection*>(child); mine && mine->_number == patientNumber)
            return mine;
    return new PatientErasureSection(hub, patientNumber, std::move(canUsePatient), std::move(closeHub),
                                     std::move(options));
}

// The number is brought to its canonical form first, so different spellings of one number give the
// same digest. It is computed once for authorizing and again for consuming, and the two must
// agree, so any change to the text hashed here has to reach both.
QByteArray PatientErasureSection::erasureDigest(const QString& patientNumber)
{
    return CryptoPrimitives::sha256((QStringLiteral("Halvyra/v1/patient-erasure|") + PatientNumber::canonical(patientNumber))
                                        .toUtf8());
}

// Builds new widgets on each call and points the section at them, so later updates go to the
// latest ones.
ClinicalSection* PatientErasureSection::section()
{
    auto* erase = new ClinicalButton(QStringLiteral("Erase this patient"), ClinicalButtonVariant::destructive,
                                     [self = QPointer<PatientErasureSection>(this)] {
                                         if (self)
                                             self->erasePatient();
                                     });
    erase->setObjectName(QStringLiteral("patient-erase"));
    erase->setIcon(ClinicalIcon::deleteOutline);
    // When the page is rebuilt during an erasure, the new button starts out busy.
    erase->setBusy(_running);
    _button = erase;
    // A role that may not erase sees the button disabled with the reason, not a refusal after.
    QWidget* reason = ShellWidgets::text(kOnlyDoctor, ShellWidgets::Role::muted);
    reason->setObjectName(QStringLiteral("patient-erase-reason"));
    _reason = reason;
    auto* card = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::text(QStringLiteral("This cannot be undone"), ShellWidgets::Role::label),
         ShellWidgets::text(QStringLiteral("Every visit, note, bill and document is destroyed, here and on every device you "
                                           "sync with. The patient number stays behind as a record that the deletion "
                                           "happened."),
                            ShellWidgets::Role::body),
         ShellWidgets::row({erase}), reason},
        8));
    // Must come after the button and the reason are stored, since it works on both. It replaces
    // the action given at construction and removes it for a user who may not erase.
    refreshAllowed();
    card->setTone(ClinicalCardTone::danger);
    auto* s = new ClinicalSection(QStringLiteral("Erase this record"), card);
    s->setObjectName(QStringLiteral("section-erase"));
    s->setDescription(QStringLiteral("For a patient who has asked to be forgotten. Refused while your retention policy "
                                     "still covers the record, or while it is on hold."));
    return s;
}

// Keeps the flag and the button's busy look in step. The flag is set even when there is no button.
void PatientErasureSection::setRunning(bool running)
{
    _running = running;
    if (_button)
        _button->setBusy(running);
}

// First half of the chain: permission, then retention status, then the confirmation. The
// permission is asked again here because it may have changed since the button was enabled.
void PatientErasureSection::erasePatient()
{
    // One erasure at a time: a second press would ask, log and erase twice.
    if (_running || !_canUse())
        return;
    // Set before the first task starts, so a second press during the wait is turned away by the
    // check above.
    setRunning(true);
    QPointer<PatientErasureSection> self(this);
    auto may = _o.mayErase;
    UiTask::run(this, [may] { return may(); }, [self](UiTask::Outcome<bool> allowed) {
        if (!self)
            return;
        if (!self->_hub)
            return self->setRunning(false);
        // A check that threw and one that answered no are treated alike. The result is tested
        // first because a failed outcome has no value to read.
        if (!allowed.ok() || !*allowed.value) {
            self->setRunning(false);
            if (self->_canUse())
                ClinicalSnackbar::show(self->_hub, kOnlyDoctor, ClinicalStatusTone::danger);
            return;
        }
        // The hub may have stopped using this patient while the check ran, so this is asked again
        // before the record is looked up.
        if (!self->_canUse())
            return self->setRunning(false);
        auto statusFor = self->_o.statusFor;
        const QString number = self->_number;
        UiTask::run(self.data(), [statusFor, number] { return statusFor(number); },
                    [self](UiTask::Outcome<std::optional<RetentionStatus>> status) {
                        if (!self)
                            return;
                        // A status that could not be read, or that is empty, ends the run: without
                        // a known retention status nothing is erased.
                        if (!self->_hub || !self->_canUse() || !status.ok() || !*status.value)
                            return self->setRunning(false);
                        // A refusal carries the text for the dialog. The run is over at this
                        // point, so the flag is cleared before the dialog opens and closing it
                        // needs no further step.
                        if (const auto refusal = PatientErasure::refusalFor(**status.value, self->_o.nowUtc())) {
                            self->setRunning(false);
                            auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
                            ClinicalDialog* dialog =
                                showClinicalDialog(self->_hub, QStringLiteral("This record cannot be erased yet"),
                                                   ClinicalDialogKind::destructive, {close}, *refusal);
                            if (dialog)
                                close->setOnPressed([dialog] { closeDialog(dialog, false); });
                            return;
                        }
                        self->confirmAndErase();
                    });
    });
}

// Second half of the chain. The running flag stays set while the dialog is open and while the
// grant is asked for, so the button stays busy throughout.
void PatientErasureSection::confirmAndErase()
{
    QPointer<PatientErasureSection> self(this);
    auto* keep = new ClinicalButton(QStringLiteral("Keep the record"), ClinicalButtonVariant::secondary);
    auto* erase = new ClinicalButton(QStringLiteral("Erase it"), ClinicalButtonVariant::destructive);
    erase->setObjectName(QStringLiteral("patient-erase-confirm"));
    ClinicalDialog* dialog = showClinicalDialog(
        _hub, QStringLiteral("Erase this patient for good?"), ClinicalDialogKind::destructive, {keep, erase},
        QStringLiteral("Every visit, note, bill and document for this patient is destroyed on this device and on every "
                       "device you sync with. It cannot be undone, and a backup taken afterwards will not contain it. The "
                       "patient number remains as a record that the deletion happened, so it does not come back from "
                       "another device."),
        nullptr, [self](std::optional<QVariant> answer) {
            if (!self)
                return;
            // Dismissing the dialog without an answer counts as keeping the record, as does a
            // false answer.
            if (!answer || !answer->toBool() || !self->_canUse())
                return self->setRunning(false);
            // An erasure cannot be undone: it asks for the presence grant first.
            auto authorize = self->_o.authorize;
            const QByteArray digest = erasureDigest(self->_number);
            UiTask::run(self.data(), [authorize, digest] { return authorize(digest); },
                        [self](UiTask::Outcome<PrivilegedActionGrant> grant) {
                            if (!self)
                                return;
                            if (!self->_hub || !self->_canUse())
                                return self->setRunning(false);
                            // The failure is rethrown only to learn its type. A denial supplies
                            // its own reason for the message; any other error gets the general
                            // sentence about the PIN.
                            if (!grant.ok()) {
                                self->setRunning(false);
                                std::optional<QString> why;
                                try {
                                    std::rethrow_exception(grant.failure);
                                } catch (const PrivilegedActionDenied& e) {
                                    why = describePresenceDenial(e.denialCode());
                                } catch (...) {
                                }
                                ClinicalSnackbar::show(self->_hub,
                                                       why ? QStringLiteral("The record was not erased because ") + *why
                                                                 + QStringLiteral(".")
                                                           : QStringLiteral("The record was not erased. Confirm it with "
                                                                            "your PIN to erase it."),
                                                       ClinicalStatusTone::warning);
                                return;
                            }
                            self->runErasure(*grant.value);
                        });
        });
    // The buttons need the dialog to close, so they are connected once it exists. If no dialog
    // opened, its callback will not come, and the running flag has to be cleared here.
    if (dialog) {
        keep->setOnPressed([dialog] { closeDialog(dialog, false); });
        erase->setOnPressed([dialog] { closeDialog(dialog, true); });
    } else {
        setRunning(false);
    }
}

// The order is fixed: write the request entry, consume the grant, erase, then log the outcome. The
// functions and the number are copied out first so that the background work does not reach into
// the section.
void PatientErasureSection::runErasure(const PrivilegedActionGrant& grant)
{
    QPointer<PatientErasureSection> self(this);
    const QString number = _number;
    auto log = _o.log;
    auto consume = _o.consume;
    auto erase = _o.erase;
    UiTask::run(
        this, [log, number] { log(QStringLiteral("request_patient_erasure"), QStringLiteral("patient"), number); },
        [self, grant, number, consume, erase, log](UiTask::Outcome<void> logged) {
            if (!self)
                return;
            if (!self->_canUse())
                return self->setRunning(false);
            if (!logged.ok()) {
                // Without its request entry the erasure does not start.
                self->setRunning(false);
                ClinicalSnackbar::show(self->_hub, kNotLogged, ClinicalStatusTone::danger);
                return;
            }
            // Once started, the erasure runs to its end whatever becomes of the hub.
            UiTask::run(
                self.data(),
                [grant, number, consume, erase] {
                    // The grant is consumed before anything is destroyed. If that throws, erase is
                    // not called and the result arrives below as a failure.
                    consume(grant, erasureDigest(number));
                    return erase(number);
                },
                [self, number, log](UiTask::Outcome<ErasureReceipt> receipt) {
                    // Cleared before the outcome is examined, so success, refusal and failure all
                    // free the button.
                    if (self)
                        self->setRunning(false);
                    // Reached when consuming the grant or erasing threw. There is no receipt to
                    // show, so only a failure entry is written.
                    if (!receipt.ok()) {
                        if (self && self->_canUse())
                            UiTask::run(self.data(), [log, number] {
                                log(QStringLiteral("fail_patient_erasure"), QStringLiteral("patient"), number);
                            }, [](UiTask::Outcome<void>) {});
                        return;
                    }
                    if (!self || !self->_canUse())
                        return;
                    const ErasureReceipt r = *receipt.value;
                    // A receipt with a reason means the erasure was refused, and it is logged as a
                    // refusal; one without a reason is logged as an erasure.
                    const QString action = r.reason ? QStringLiteral("refuse_patient_erasure") : QStringLiteral("erase_patient");
                    // The receipt is shown whether or not this entry could be written, because the
                    // outcome is already settled. This differs from the request entry, whose loss
                    // stops the run.
                    UiTask::run(self.data(), [log, action, number] { log(action, QStringLiteral("patient"), number); },
                                [self, r](UiTask::Outcome<void>) {
                                    if (self && self->_canUse())
                                        self->showReceipt(r);
                                });
                });
        });
}

// Tells the user the outcome in the receipt's own summary; a receipt without a reason counts as
// erased.
void PatientErasureSection::showReceipt(const ErasureReceipt& receipt)
{
    const bool committed = !receipt.reason;
    auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
    close->setObjectName(QStringLiteral("patient-erase-receipt-close"));
    QPointer<PatientErasureSection> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        _hub, committed ? QStringLiteral("Erased") : QStringLiteral("Not erased"),
        committed ? ClinicalDialogKind::information : ClinicalDialogKind::destructive, {close}, receipt.summary(), nullptr,
        [self, committed](std::optional<QVariant>) {
            // After an erasure the hub is closed, since its record no longer exists; after a
            // refusal it stays open. The answer is ignored, so any way of closing the dialog has
            // the same effect.
            if (committed && self && self->_canUse() && self->_closeHub)
                self->_closeHub();
        });
    if (dialog)
        close->setOnPressed([dialog] { closeDialog(dialog, true); });
}
