/*
 * Shows a patient the consent sentences, the privacy notice and a signature pad, then saves the
 * signed form as a PDF file, a filed document and consent ledger entries. finish() copies its
 * inputs and runs runAttempt() as a task, whose AttemptResult returns to apply(), which closes the
 * screen or shows why the save stopped. The shared Capture remembers what earlier attempts
 * achieved, so a retry passes over finished work. The order is fixed: pending record and intent
 * first, then the file, the document and the ledger. While _saving is set, the screen's own
 * actions leave the Capture to the task.
 */
#include "screens/consent/patient_consent_form_screen.h"

#include "runtime/named_step_hook.h"
#include "runtime/ui_task.h"
#include "screens/consent/consent_form_pdf.h"
#include "screens/shell_widgets.h"
#include "services/consent/consent_sentence.h"
#include "services/consent/consent_store.h"
#include "services/consent/local_patient_consent_form_persistence.h"
#include "services/consent/patient_consent_authority_exception.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/signature_pad.h"

#include <QLocale>
#include <QVBoxLayout>

namespace {

NamedStepHook gStepHook;

// Steps are noted after the capture has been updated for them, so a hook that inspects the state
// at that moment sees the step as done.
void step(const char* name) { gStepHook.note(name); }

using Stage = PatientConsentFormScreen::Stage;
using Capture = PatientConsentFormScreen::Capture;

// These texts tell apart how far a save had come when the authority was lost. authorityLoss()
// picks one from the capture's flags, so a change to when a flag is set also changes what the user
// is told.
const QString kAuthorityBeforeSaved =
    QStringLiteral("Dental write access changed before the signed form was saved. Nothing was filed.");
const QString kAuthorityFiledNoLedger = QStringLiteral(
    "Dental write access changed after the signed form was filed. No consent ledger entry or treatment-plan link was added.");
const QString kAuthorityFiledAndLedger = QStringLiteral(
    "Dental write access changed after the signed form and consent ledger were saved. No treatment-plan link was added.");
const QString kAuthorityDiscarded = QStringLiteral(
    "Dental write access changed. The unfiled signed file was removed; no consent record or treatment-plan link was added.");
const QString kAuthorityKept =
    QStringLiteral("Dental write access changed. The signed file could not be proven unfiled, so it was kept for "
                   "administrator review. No consent record or treatment-plan link was added.");

QString dayText(const Instant& at)
{
    // The locale is fixed so that the month name in the title and the PDF doesn't vary with the
    // machine's language. The instant becomes local time before its day is taken, so a time
    // shortly before midnight in UTC can give the next day. The fifth of March begins "05 Mar".
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(ClinicDateTime::fromInstant(at).toLocal().date(), QStringLiteral("dd MMM yyyy"));
}

}  // namespace

// How one attempt ended, as apply() reads it. A snackbar leaves the form as it is, erased and
// authority put a lasting card on the page, and stopped asks for nothing. The tone is used for the
// snackbar kind alone.
struct PatientConsentFormScreen::AttemptResult {
    enum class Kind { closeWithTrue, snackbar, erased, authority, stopped };
    Kind kind = Kind::snackbar;
    QString message;
    ClinicalStatusTone tone = ClinicalStatusTone::danger;
};

namespace {

using AttemptResult = PatientConsentFormScreen::AttemptResult;

// Copies and shared pointers of what a save needs, so the task doesn't reach into the widget,
// which may be destroyed while the save runs.
struct AttemptInputs {
    QString patientNumber;
    QString patientName;
    QList<ConsentPurpose> purposes;
    QString detail;
    PrivacyNotice notice;
    CapturedSignature signature;
    std::function<bool()> authority;
    std::shared_ptr<PatientConsentFormPersistence> persistence;
    std::shared_ptr<ConsentStore> store;
    // Set by the screen's destructor. It is shared, so it can still be read after the screen no
    // longer exists.
    std::shared_ptr<std::atomic<bool>> gone;
};

// A missing callback or one that throws counts as a refusal, so doubt about the authority stops
// the save.
bool answer(const std::function<bool()>& authority)
{
    try {
        return authority && authority();
    } catch (...) {
        return false;
    }
}

// Turns a failed ledger result into what the user sees. It is reached after the document was
// filed, which is why the texts speak of a form already saved or filed.
AttemptResult ledgerFailure(const ConsentWriteResult& result)
{
    // Refusals are looked at before failures because they put a lasting card on the page, while
    // the failures below end in a snackbar.
    if (result.refusal == ConsentWriteRefusal::patientErased)
        return {AttemptResult::Kind::erased,
                QStringLiteral("This patient was erased after the signed form was filed. No consent ledger entry was "
                               "added; do not retry this form.")};
    if (result.refusal == ConsentWriteRefusal::authorityChanged)
        return {AttemptResult::Kind::authority,
                QStringLiteral("Dental write access changed after the signed form was filed. No further consent entry or "
                               "treatment-plan link was added.")};
    switch (result.failure) {
    case ConsentWriteFailure::conflict:
        return {AttemptResult::Kind::snackbar,
                QStringLiteral("Signed form saved, but its consent ledger ID is already in use. Keep this form open and "
                               "ask an administrator to review it.")};
    case ConsentWriteFailure::validation:
        return {AttemptResult::Kind::snackbar,
                QStringLiteral("Signed form saved, but the consent details could not be filed. Keep this form open and "
                               "review the selected consent purpose.")};
    case ConsentWriteFailure::unavailable:
        break;
    }
    // The unavailable case leaves the switch and ends here. Of the ledger failures, this is the
    // one whose text asks for a retry.
    return {AttemptResult::Kind::snackbar, QStringLiteral("Signed form saved; ledger pending. Please retry.")};
}

// Removes what this save began for a file that was never filed (its intent, a partly written
// file, the pending record); true when nothing of it is left.
bool discardUnfiled(const AttemptInputs& in, Capture& capture)
{
    // With no intent and no write begun there is nothing to remove, so this already counts as
    // discarded. When something was begun but no absolute path is known, the answer stays false.
    bool discarded = !capture.intentKey && !capture.mediaWriteStarted;
    if (!discarded && capture.absolutePath) {
        try {
            discarded = in.persistence->discardUnfiledMedia(*capture.absolutePath, capture.intentKey, capture.formId,
                                                            in.patientNumber);
        } catch (...) {
            discarded = false;
        }
    }
    // The pending record goes only once the file is proven gone. If the discard fails, the record
    // stays, because it is what leads the consent page back to the leftover file.
    if (discarded && capture.pendingLedgerRecorded) {
        try {
            in.persistence->clearPendingLedger(capture.formId);
            capture.pendingLedgerRecorded = false;
        } catch (...) {
        }
    }
    return discarded;
}

// Reads the capture's flags from the earliest stage to the latest. For example, with mediaWritten
// set and documentFiled not set, the file is discarded and the text says it was removed; if that
// discard returns false, the text says the file was kept.
AttemptResult authorityLoss(const AttemptInputs& in, Capture& capture)
{
    if (!capture.prepared)
        return {AttemptResult::Kind::authority, kAuthorityBeforeSaved};
    if (!capture.mediaWritten) {
        // Nothing was filed; whatever was begun for the file goes when it is proven unfiled,
        // else the consent page resolves it after the next start.
        discardUnfiled(in, capture);
        return {AttemptResult::Kind::authority, kAuthorityBeforeSaved};
    }
    // A filed document is not discarded, so this test must come before the one that removes the
    // file. The saved ledger ids then decide whether the text mentions the ledger.
    if (capture.documentFiled)
        return {AttemptResult::Kind::authority, capture.savedLedgerIds.isEmpty() ? kAuthorityFiledNoLedger : kAuthorityFiledAndLedger};
    const bool discarded = discardUnfiled(in, capture);
    return {AttemptResult::Kind::authority, discarded ? kAuthorityDiscarded : kAuthorityKept};
}

// Turns a refusal into an exception, so that a helper at any depth can end the attempt and
// runAttempt() handles it in one place. After a step is completed, call it once the step's flag is
// set, since authorityLoss() judges by the flags.
void requireAuthority(const AttemptInputs& in)
{
    if (!answer(in.authority))
        throw PatientConsentAuthorityException();
}

// The consent events (one per purpose, prepared once for every retry of this save), the clinic's
// name and lines, and the form's PDF until its file is written.
void prepareConsentForm(const AttemptInputs& in, Capture& capture)
{
    PatientConsentFormPersistence& persistence = *in.persistence;
    if (!capture.prepared) {
        if (in.purposes.isEmpty())
            throw StateError(QStringLiteral("At least one consent purpose is required."));
        // One instant serves all the events and also the form's date, so the PDF, the title and
        // the ledger entries agree even when the work runs past midnight.
        const Instant at = persistence.now();
        QList<ConsentEvent> events;
        // The free-text detail goes into procedure entries alone; other purposes get an empty
        // string. The events gather in a local list, so a throw partway leaves the capture without
        // half a set.
        for (ConsentPurpose purpose : in.purposes)
            events.append(in.store->prepare(purpose, true, ConsentMethod::signedOnDevice, in.notice.version,
                                            purpose == ConsentPurpose::procedure ? in.detail : QString(), in.patientNumber,
                                            at));
        capture.capturedAt = at;
        capture.events = events;
        // Derived from the first event, so a first id of "abc" gives "CONSENT-FORM-abc". Since the
        // events are kept for retries, the form id stays the same too, and with it the intent,
        // file and document that carry it.
        capture.formId = QStringLiteral("CONSENT-FORM-") + events.first().id;
        capture.purposes = in.purposes;
        capture.notice = in.notice;
        capture.signature = in.signature;
        capture.detail = in.detail;
        // Set last, so an attempt that threw above starts the preparation again from the
        // beginning.
        capture.prepared = true;
    }
    // Kept apart from the events, so that a failed read of the clinic's name can be retried
    // without preparing new events and new ids.
    if (!capture.clinicName) {
        capture.clinicName = persistence.clinicName();
        capture.clinicLines = persistence.clinicLines();
    }
    requireAuthority(in);
    // Bytes left by an attempt that failed before the file was written are used again, which
    // matters because the filing intent may already be bound to them. Once the file is written the
    // bytes are wiped, and mediaWritten keeps them from being built anew.
    if (!capture.mediaWritten && capture.pdf.isEmpty()) {
        const ConsentFormIdentity identity{*capture.clinicName, in.patientName, in.patientNumber, capture.date(),
                                           capture.clinicLines};
        capture.pdf = ConsentFormPdf::buildConsentFormPdf(capture.detail, identity, capture.notice, capture.purposes,
                                                          capture.signature);
        // Rises only when a PDF is really built, so a retry that reuses the bytes leaves it
        // unchanged.
        ++capture.pdfBuilds;
        step("form_prepared");
    }
}

void resolveConsentFormPath(const AttemptInputs& in, Capture& capture)
{
    // Both paths are worked out once and kept, so a retry aims at the same file rather than
    // leaving a second one. The relative path goes into the pending record and the intent; the
    // absolute one is used to write, file or discard the file.
    PatientConsentFormPersistence& persistence = *in.persistence;
    if (!capture.relativePath)
        capture.relativePath = persistence.generateRelativePath(capture.formId + QStringLiteral(".pdf"), in.patientNumber);
    if (!capture.absolutePath)
        capture.absolutePath = persistence.resolveAbsolutePath(*capture.relativePath);
}

// The events and the file's place go on record on this device before anything is begun for the
// file, so that whatever a crash leaves of this save (an intent, an unfiled file, a filed form
// without its entries) is found and resolved when the consent page next opens for the patient.
void recordPendingConsentForm(const AttemptInputs& in, Capture& capture, const QString& title)
{
    PatientConsentFormPersistence& persistence = *in.persistence;
    const ConsentPendingSignedForms::Form pending{capture.formId,  in.patientNumber,       capture.date(),
                                                  capture.events, *capture.relativePath, title};
    // The joint call needs the PDF's bytes and is taken only when neither the record nor the
    // intent exists. If it throws, neither field is set here, so the next attempt comes this way
    // again.
    if (!capture.intentKey && !capture.pendingLedgerRecorded && !capture.pdf.isEmpty()) {
        // The record and the intent, bound to the PDF's bytes, in one commit where the store
        // allows it.
        capture.intentKey = persistence.recordPendingAndBeginFiling(pending, capture.formId, title, in.patientNumber,
                                                                    *capture.relativePath, capture.pdf);
        capture.pendingLedgerRecorded = true;
        step("pending_recorded");
        step("intent_begun");
    }
    // Taken when the joint call did not apply, such as when an intent is already held. The record
    // still comes before a new intent, so an interruption between the two leaves something to find
    // the save by.
    if (!capture.pendingLedgerRecorded) {
        persistence.recordPendingLedger(pending);
        capture.pendingLedgerRecorded = true;
        step("pending_recorded");
    }
    // Covers a save whose record was made but which holds no intent key yet, for instance because
    // beginning the intent threw in an earlier attempt.
    if (!capture.intentKey) {
        capture.intentKey = persistence.beginConsentPdfFilingIntent(capture.formId, title, in.patientNumber, *capture.relativePath);
        step("intent_begun");
    }
}

void writeConsentFormMedia(const AttemptInputs& in, Capture& capture, const QString& title)
{
    // A retry after a failed filing or ledger write comes through here again and must not rewrite
    // the file, whose bytes have been wiped by then.
    if (capture.mediaWritten)
        return;
    // Set before the call, because a write that fails midway may leave part of a file.
    // discardUnfiled() relies on this flag to know that there may be something to remove.
    capture.mediaWriteStarted = true;
    // The hash arrives through the callback during the write. It starts empty for each attempt, so
    // a write that reports no hash is noticed below instead of passing with an older value.
    std::optional<QString> hash;
    in.persistence->writeFile(*capture.absolutePath, capture.pdf, *capture.relativePath, capture.formId, title,
                              capture.intentKey, in.patientNumber, [&hash](const QString& h) { hash = h; });
    // Throwing here leaves mediaWritten unset, so the next attempt writes the file again with the
    // same bytes.
    if (!hash)
        throw StateError(QStringLiteral("Consent media content hash was not bound."));
    capture.contentHash = hash;
    capture.mediaWritten = true;
    // The later stages work from the path and the hash, so the signed form's bytes needn't stay in
    // memory any longer. Wiping before this point would leave a retry of the write without its
    // content.
    capture.wipePdf();
    step("media_written");
    // Asked after mediaWritten is set, so that a refusal leads authorityLoss() to remove the
    // written file and to report whether that worked.
    requireAuthority(in);
}

// The written file filed as the patient's document; a result when the filing did not complete.
std::optional<AttemptResult> fileConsentFormDocument(const AttemptInputs& in, Capture& capture, const QString& title)
{
    if (capture.documentFiled)
        return std::nullopt;
    if (!capture.contentHash)
        throw StateError(QStringLiteral("Consent media content hash was not bound."));
    // The authority goes along as a callback as well, so it can be asked during the filing and not
    // just around it.
    const LocalDocumentAppendOutcome outcome =
        in.persistence->fileDocument(*capture.absolutePath, title, *capture.contentHash, capture.intentKey, capture.formId,
                                     in.authority, in.patientNumber);
    // A conflict concerns the filing id, which stays the same on a retry, so the text sends the
    // user to an administrator instead of asking for another try.
    if (outcome == LocalDocumentAppendOutcome::conflict)
        return AttemptResult{AttemptResult::Kind::snackbar,
                             QStringLiteral("Signed form file saved, but its filing ID is already in use. Keep this form open "
                                            "and ask an administrator to review it.")};
    if (outcome == LocalDocumentAppendOutcome::unavailable)
        return AttemptResult{AttemptResult::Kind::snackbar, QStringLiteral("Signed form file saved; filing pending. Please retry.")};
    // Set before the authority is asked again. With the order reversed, a refusal at this point
    // would send authorityLoss() to discard a file that the patient's document refers to.
    capture.documentFiled = true;
    step("document_filed");
    requireAuthority(in);
    return std::nullopt;
}

// One entry per purpose, all in one commit; the authority is asked before it and by the store
// before, during and after each entry's append. The pending record goes in the ledger's last
// commit: the entries' own, or the messaging follow-up's after it when one writes (the record is
// what completes a follow-up a crash cut off). A crash then leaves the record until everything
// it stands for is stored, and never after. A result when an entry was not fully stored.
std::optional<AttemptResult> writeConsentLedger(const AttemptInputs& in, Capture& capture)
{
    PatientConsentFormPersistence& persistence = *in.persistence;
    requireAuthority(in);
    bool clearedInCommit = false;
    // The clearing callback is passed only when a pending record exists; otherwise the store gets
    // an empty function. The callback refers to locals of this method, so it must run before
    // writeAll() returns.
    const QList<ConsentWriteResult> results = in.store->writeAll(
        capture.events, in.authority,
        capture.pendingLedgerRecorded
            ? std::function<void(Database&)>([&](Database& tx) { persistence.clearPendingLedgerInTransaction(tx, capture.formId); })
            : std::function<void(Database&)>(),
        &clearedInCommit);
    // Brought up to date before the results are read, because the loop below can return early. The
    // capture would otherwise still claim a record that the commit has already removed.
    if (clearedInCommit) {
        capture.pendingLedgerRecorded = false;
        persistence.pendingLedgerClearedInCommit(capture.formId);
    }
    // Results are read in order, and the first partial or failed one ends the loop. With three
    // purposes and a failure in the second, the third result is not looked at.
    for (const ConsentWriteResult& result : results) {
        if (result.isDurablyStored()) {
            // Noted before the partial and failed checks, so a stored id is remembered even when
            // this attempt ends with a message. An id reported again by a retry counts once.
            capture.savedLedgerIds.insert(result.eventId);
            step("ledger_written");
        }
        if (result.isDurablePartial())
            return AttemptResult{AttemptResult::Kind::snackbar,
                                 QStringLiteral("Signed form and consent ledger saved; messaging preference update pending. "
                                                "Please retry.")};
        if (result.isFailed())
            return ledgerFailure(result);
    }
    if (clearedInCommit) {
        step("pending_cleared");
    } else if (capture.pendingLedgerRecorded) {
        // Reached after the results have passed the checks above, for a record that no commit took
        // along. A failure here doesn't fail the save, since the entries are already stored.
        try {
            persistence.clearPendingLedger(capture.formId);
            capture.pendingLedgerRecorded = false;
            step("pending_cleared");
        } catch (...) {
            // The consent screen clears it when it finds the entries stored.
        }
    }
    return std::nullopt;
}

// Nothing more may be recorded for an erased patient.
AttemptResult erasedDuringAttempt(const AttemptInputs& in, Capture& capture, const PatientErasureBarrierException& erased)
{
    // A failed clear leaves the flag set and does not change what the user is told about the
    // erasure.
    if (capture.pendingLedgerRecorded) {
        try {
            in.persistence->clearPendingLedger(capture.formId);
            capture.pendingLedgerRecorded = false;
        } catch (...) {
        }
    }
    // The answers run from the strongest assurance to the weakest: the file is queued for
    // deletion, a cleanup intent is recorded, or neither is known and an administrator has to act.
    if (erased.rejectedFileQueuedForDeletion())
        return {AttemptResult::Kind::erased,
                QStringLiteral("This patient was erased while the form was open. The signed file was not filed and "
                               "has been queued for deletion.")};
    if (erased.durableCleanupIntentRecorded())
        return {AttemptResult::Kind::erased,
                QStringLiteral("This patient was erased while the form was open. The signed file was not filed; a "
                               "durable cleanup intent was recorded and will be retried.")};
    return {AttemptResult::Kind::erased, QStringLiteral("This patient was erased while the form was open. Keep this "
                                                        "form open and ask an administrator to record cleanup.")};
}

// One save of the signed form, in its stages: each resumes what an earlier attempt of the same
// save left, and the authority is asked between them.
AttemptResult runAttempt(const AttemptInputs& in, const std::shared_ptr<Capture>& shared)
{
    Capture& capture = *shared;
    // Moved on before the work of each stage, so the last catch can name the stage that threw. A
    // throw from writeFile(), for example, finds writingMedia here and yields the text that the
    // file could not be saved.
    Stage stage = Stage::preparingForm;
    try {
        requireAuthority(in);
        prepareConsentForm(in, capture);
        requireAuthority(in);

        stage = Stage::resolvingPath;
        resolveConsentFormPath(in, capture);
        requireAuthority(in);
        // The day is that of the first preparation, so a retry after midnight keeps the title
        // already used for the record and the intent.
        const QString title = QStringLiteral("Signed consent - ") + capture.date();
        // This still runs under resolvingPath, so an ordinary failure to record is reported as a
        // storage location that could not be prepared.
        recordPendingConsentForm(in, capture, title);
        requireAuthority(in);

        stage = Stage::writingMedia;
        writeConsentFormMedia(in, capture, title);

        stage = Stage::filingDocument;
        // Filing and ledger writing can end an attempt in two ways: a returned result carries its
        // own message, while an exception goes to the handlers below.
        if (auto stopped = fileConsentFormDocument(in, capture, title))
            return *stopped;

        stage = Stage::writingLedger;
        if (auto stopped = writeConsentLedger(in, capture))
            return *stopped;
        // Looked at only after the ledger is written, so destroying the screen doesn't cut a
        // running save short. It just leaves nobody to close the form for.
        if (in.gone->load())
            return {AttemptResult::Kind::stopped, {}};
        // The last question before success. A refusal here keeps the form open with the authority
        // message, although the document and the ledger entries stay saved.
        requireAuthority(in);
        stage = Stage::notifyingCaller;
        return {AttemptResult::Kind::closeWithTrue, {}};
    } catch (const PatientConsentAuthorityException&) {
        return authorityLoss(in, capture);
    } catch (const PatientErasureBarrierException& erased) {
        return erasedDuringAttempt(in, capture, erased);
    } catch (...) {
        // The capture keeps its progress, so pressing finish again resumes from what was
        // completed.
        return {AttemptResult::Kind::snackbar, PatientConsentFormScreen::stageMessage(stage)};
    }
}

}  // namespace

QString PatientConsentFormScreen::Capture::date() const { return dayText(capturedAt); }

// QByteArray shares its buffer between copies, and fill() detaches a shared one first. The zeros
// therefore reach the real bytes only when no other copy is alive; moving the array out, rather
// than copying it, avoids adding one here.
void PatientConsentFormScreen::Capture::wipePdf()
{
    QByteArray bytes = std::move(pdf);
    pdf = QByteArray();
    if (!bytes.isEmpty())
        bytes.fill('\0');
}

// The hook is shared by the whole file, so it applies to every open form and not to one screen.
void PatientConsentFormScreen::setStepHook(std::function<void(const QString& step)> hook)
{
    gStepHook.set(std::move(hook));
}

QString PatientConsentFormScreen::stageMessage(Stage stage)
{
    switch (stage) {
    case Stage::preparingForm:
        return QStringLiteral("The signed form could not be prepared. Please retry.");
    case Stage::resolvingPath:
        return QStringLiteral("A storage location for the signed form could not be prepared. Please retry.");
    case Stage::writingMedia:
        return QStringLiteral("The signed form file could not be saved. Please retry.");
    case Stage::filingDocument:
        return QStringLiteral("Signed form file saved; filing pending. Please retry.");
    case Stage::writingLedger:
        return QStringLiteral("Signed form saved; ledger pending. Please retry.");
    // Has no text because runAttempt() enters this stage right before it returns success.
    case Stage::notifyingCaller:
        break;
    }
    return QString();
}

PatientConsentFormScreen::PatientConsentFormScreen(QString patientNumber, QString patientName,
                                                   QList<ConsentPurpose> purposes, QString detail, Authority authority,
                                                   std::shared_ptr<PatientConsentFormPersistence> persistence,
                                                   std::shared_ptr<ConsentStore> store, QWidget* parent)
    : QWidget(parent), _number(std::move(patientNumber)), _name(std::move(patientName)), _purposes(std::move(purposes)),
      _detail(std::move(detail)), _authority(std::move(authority)),
      _persistence(std::move(persistence)), _store(std::move(store)), _notice(PrivacyNotice::builtIn())
{
    setObjectName(QStringLiteral("patient-consent-form-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    auto* header = new ClinicalPageHeader(QStringLiteral("Please read and sign"));
    header->setSubtitle(_name);
    // The way out offered on the page is the hand-back button, which asks first and does nothing
    // during a save.
    header->setShowBackControl(false);
    page->setHeader(header);
    page->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Shows the built-in notice at once, so the form is readable before the store answers and
    // remains so if loading fails. It needs _body, which is created above.
    rebuild();
    loadNotice();
}

PatientConsentFormScreen::~PatientConsentFormScreen()
{
    // Tells a save still running that its screen is gone, so it ends as stopped instead of asking
    // for the form to be closed.
    _gone->store(true);
    // The capture's bytes are wiped now; a save still running holds the capture and wipes them
    // again when it lets go.
    if (_capture && !_saving)
        _capture->wipePdf();
}

void PatientConsentFormScreen::loadNotice()
{
    QPointer<PatientConsentFormScreen> self(this);
    // The task captures its own pointer to the store, so it doesn't depend on the screen staying
    // alive.
    auto store = _store;
    UiTask::run(
        this, [store] { return store->notice(); },
        [self](UiTask::Outcome<PrivacyNotice> outcome) {
            if (!self)
                return;
            if (outcome.ok()) {
                // The page is rebuilt together with the change, so the notice on display and the
                // one that finish() copies are the same.
                self->_notice = *outcome.value;
                self->rebuild();
            } else {
                ClinicalSnackbar::show(self, QStringLiteral("The clinic privacy notice could not be loaded. Please retry."),
                                       ClinicalStatusTone::danger);
            }
            // Counted and signalled after a failure too, so whoever waits for the notice isn't
            // left waiting.
            ++self->_noticeLoads;
            Q_EMIT self->noticeLoaded();
        });
}

void PatientConsentFormScreen::rebuild()
{
    // The pad outlives the page around it: a rebuild (the notice arriving, a stop) keeps the
    // strokes already drawn and the current signature they reported.
    if (_pad)
        _pad->setParent(this);
    // The old page leaves the layout and is hidden at once so that two pages don't show together.
    // Its deletion waits for the event loop, because one of its widgets may still be handling an
    // event.
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    QList<QWidget*> parts;
    // The messages live in members rather than in the page, so these cards come back on every
    // rebuild, including one caused by a late notice.
    if (_erasureMessage) {
        auto* card = new ClinicalCard(ShellWidgets::text(*_erasureMessage, ShellWidgets::Role::body));
        card->setTitle(QStringLiteral("Erasure detected"));
        card->setTone(ClinicalCardTone::info);
        card->setObjectName(QStringLiteral("consent-form-erasure"));
        parts.append(card);
    }
    if (_authorityMessage) {
        auto* card = new ClinicalCard(ShellWidgets::text(*_authorityMessage, ShellWidgets::Role::body));
        card->setTitle(QStringLiteral("Dental write access changed"));
        card->setTone(ClinicalCardTone::warning);
        card->setObjectName(QStringLiteral("consent-form-authority"));
        parts.append(card);
    }
    QList<QWidget*> sentences;
    for (ConsentPurpose purpose : _purposes) {
        auto* line = ShellWidgets::text(consentSentence(purpose, _detail), ShellWidgets::Role::body);
        line->setWrap(true);
        line->setObjectName(QStringLiteral("consent-form-sentence"));
        sentences.append(line);
    }
    auto* sentenceCard = new ClinicalCard(ShellWidgets::column(sentences, 10));
    sentenceCard->setObjectName(QStringLiteral("consent-form-sentences"));
    parts.append(sentenceCard);

    QList<QWidget*> notice;
    for (const PrivacyNoticeItem& item : _notice.items) {
        notice.append(ShellWidgets::text(item.heading, ShellWidgets::Role::label));
        auto* body = ShellWidgets::text(item.body, ShellWidgets::Role::body);
        body->setWrap(true);
        notice.append(body);
        if (!item.bodyLocal.isEmpty()) {
            auto* local = ShellWidgets::text(item.bodyLocal, ShellWidgets::Role::body);
            local->setWrap(true);
            local->setObjectName(QStringLiteral("consent-form-notice-local"));
            notice.append(local);
        }
    }
    // The version comes from the same _notice that finish() passes on, and prepareConsentForm()
    // puts it into the consent events.
    auto* chip = new ClinicalStatusChip(QStringLiteral("Notice version ") + _notice.version, ClinicalStatusTone::info);
    chip->setObjectName(QStringLiteral("consent-form-notice-version"));
    notice.append(ShellWidgets::row({chip}));
    auto* noticeCard = new ClinicalCard(ShellWidgets::column(notice, 8));
    noticeCard->setTitle(QStringLiteral("What this clinic does with your record"));
    noticeCard->setObjectName(QStringLiteral("consent-form-notice"));
    parts.append(noticeCard);

    parts.append(ShellWidgets::text(QStringLiteral("Sign here"), ShellWidgets::Role::title));
    SignaturePad* pad = _pad;
    // Created on the first build and reused afterwards. Its callback is how drawn strokes reach
    // _signature, and the guarded pointer lets it do nothing if the screen has gone.
    if (!pad) {
        QPointer<PatientConsentFormScreen> self(this);
        pad = new SignaturePad(
            [self](const CapturedSignature& signature) {
                if (self)
                    self->_signature = signature;
            },
            200);
        pad->setObjectName(QStringLiteral("consent-form-pad"));
        _pad = pad;
    }
    parts.append(pad);

    auto* finishButton =
        new ClinicalButton(QStringLiteral("I agree \u2014 finish"), ClinicalButtonVariant::primary, [this] { finish(); });
    finishButton->setObjectName(QStringLiteral("consent-form-finish"));
    finishButton->setBusyLabel(QStringLiteral("Saving"));
    auto* clearButton =
        new ClinicalButton(QStringLiteral("Clear the signature"), ClinicalButtonVariant::secondary, [this] { clearSignature(); });
    clearButton->setObjectName(QStringLiteral("consent-form-clear"));
    auto* handBackButton =
        new ClinicalButton(QStringLiteral("Hand it back"), ClinicalButtonVariant::quiet, [this] { handBack(); });
    handBackButton->setObjectName(QStringLiteral("consent-form-hand-back"));
    // These must point at the new buttons, since the ones from the previous page are about to be
    // deleted.
    _finishButton = finishButton;
    _clearButton = clearButton;
    _handBackButton = handBackButton;
    parts.append(ShellWidgets::row({finishButton, clearButton, handBackButton}));
    _content = ShellWidgets::column(parts, 16);
    _body->addWidget(_content);
    pad->show();  // moving it off the old page hid it
    // New buttons know nothing of a running save or a block. This matters when the notice arrives
    // during a save: without it, the finish button would look ready again.
    refreshButtons();
}

void PatientConsentFormScreen::refreshButtons()
{
    if (_finishButton) {
        _finishButton->setBusy(_saving);
        _finishButton->setEnabled(!_saving && !isWriteBlocked());
    }
    if (_clearButton)
        _clearButton->setEnabled(!_saving && !isWriteBlocked());
    // Stays usable when writing is blocked, because handing the form back is then the way to leave
    // it.
    if (_handBackButton)
        _handBackButton->setEnabled(!_saving);
}

QWidget* PatientConsentFormScreen::pad() const { return _pad.data(); }

// Sets the signature without drawing on the pad; the next report from the pad replaces it.
void PatientConsentFormScreen::setSignature(const CapturedSignature& signature) { _signature = signature; }

void PatientConsentFormScreen::clearSignature()
{
    // Checked here as well as on the button, so a direct call can't change the signature during a
    // save.
    if (_saving || isWriteBlocked())
        return;
    if (_pad)
        _pad->clear();
    // Reset directly, so the result doesn't depend on whether clearing the pad makes it report.
    _signature = CapturedSignature();
}

void PatientConsentFormScreen::finish()
{
    if (_saving || isWriteBlocked())
        return;
    if (!_signature.isMeaningful()) {
        ClinicalSnackbar::show(this, QStringLiteral("Please sign in the box before finishing."), ClinicalStatusTone::warning);
        return;
    }
    // Set before the task starts, so a second press while it runs returns at the top.
    _saving = true;
    ++_attempts;
    refreshButtons();
    // Created for the first attempt and kept for later ones. Replacing it on a retry would produce
    // new event ids and a new form id, and so a second form beside the one already begun.
    if (!_capture)
        _capture = std::make_shared<Capture>();
    AttemptInputs inputs{_number, _name, _purposes, _detail, _notice, _signature, _authority, _persistence, _store, _gone};
    auto capture = _capture;
    QPointer<PatientConsentFormScreen> self(this);
    UiTask::run(
        this, [inputs, capture] { return runAttempt(inputs, capture); },
        [self](UiTask::Outcome<AttemptResult> outcome) {
            if (!self)
                return;
            // Cleared before apply(), because apply() may rebuild the page and the new buttons
            // take their state from this flag.
            self->_saving = false;
            if (outcome.ok())
                self->apply(*outcome.value);
            else
                ClinicalSnackbar::show(self, stageMessage(Stage::preparingForm), ClinicalStatusTone::danger);
            // apply() can close the screen, which may destroy it, so the pointer is tested again
            // before it is used.
            if (!self)
                return;
            if (!self->_closed)
                self->refreshButtons();
            Q_EMIT self->attemptEnded();
        });
}

void PatientConsentFormScreen::apply(const AttemptResult& result)
{
    switch (result.kind) {
    case AttemptResult::Kind::closeWithTrue:
        close(true);
        return;
    case AttemptResult::Kind::stopped:
        return;
    case AttemptResult::Kind::snackbar:
        ClinicalSnackbar::show(this, result.message, result.tone);
        return;
    case AttemptResult::Kind::erased:
        // Stored before the rebuild, which makes the card from it. The card keeps the details on
        // the page, while the snackbar only announces the stop.
        _erasureMessage = result.message;
        rebuild();
        ClinicalSnackbar::show(this, QStringLiteral("Consent filing stopped because the patient record was erased."),
                               ClinicalStatusTone::danger);
        return;
    case AttemptResult::Kind::authority:
        _authorityMessage = result.message;
        rebuild();
        ClinicalSnackbar::show(this, QStringLiteral("Consent filing stopped because dental write access changed."),
                               ClinicalStatusTone::danger);
        return;
    }
}

void PatientConsentFormScreen::close(bool result)
{
    if (_closed)
        return;
    // Without a navigator nothing is popped and _closed stays false, so a later call can still
    // close the screen.
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this)) {
        _closed = true;
        nav->popRouteOf(this, QVariant(result));
    }
}

void PatientConsentFormScreen::handBack()
{
    if (_saving)
        return;
    // A blocked form has nothing left to confirm, so it closes with false and without a question.
    if (isWriteBlocked()) {
        close(false);
        return;
    }
    // No save is running at this point, so the capture can be read here. The answer only selects
    // the wording: with saved work the dialog must not claim that nothing was recorded.
    const bool saved = _capture && _capture->hasSavedWork();
    auto* keep = new ClinicalButton(QStringLiteral("Keep going"), ClinicalButtonVariant::secondary);
    auto* stop = new ClinicalButton(QStringLiteral("Stop"), ClinicalButtonVariant::primary);
    stop->setObjectName(QStringLiteral("consent-form-stop"));
    keep->setObjectName(QStringLiteral("consent-form-keep-going"));
    QPointer<PatientConsentFormScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, saved ? QStringLiteral("Stop retrying?") : QStringLiteral("Stop without signing?"),
        ClinicalDialogKind::destructive, {keep, stop},
        saved ? QStringLiteral("A signed form or consent ledger entry may already be saved. Nothing already saved will be "
                               "deleted.")
              : QStringLiteral("Nothing is recorded and nothing is filed."),
        nullptr, [self](std::optional<QVariant> answer) {
            // A dialog dismissed without an answer counts as keep going. Closing is queued so that
            // the dialog's own pop finishes before this screen is popped, and the pointer is
            // tested again because the screen may go in between.
            if (self && answer && answer->toBool())
                QMetaObject::invokeMethod(self, [self] {
                    if (self)
                        self->close(false);
                }, Qt::QueuedConnection);
        });
    // The handlers are attached after the dialog is shown because they need its pointer to pop it.
    // The false and true they pass are the answer that the callback above reads.
    if (dialog) {
        keep->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        stop->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}
