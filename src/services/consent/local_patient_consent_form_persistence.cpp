/*
 * Files a signed consent form's PDF for a patient by joining the media writer, the filing intents,
 * the local document store and the pending-form records behind one object. A form's path runs from
 * a relative path and an intent, through the file write that binds the content hash to that
 * intent, to the document row appended under the same id, hash and intent key. Each step takes the
 * values of the earlier ones as arguments, since the object keeps no state of its own between
 * calls beyond its injected dependencies. The stores, paths and intents are asked for again on
 * each use, so a null store or path manager surfaces as a StateError at the call that needs it.
 */
#include "services/consent/local_patient_consent_form_persistence.h"

#include "models/clinic_identity.h"
#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "services/consent/patient_consent_authority_exception.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_stored_row.h"
#include "utils/value_text.h"

#include <mutex>

namespace {

// Accepts exactly 64 characters from 0-9 and a-f. Upper-case hex fails: a hash with one "A" in it
// is rejected, not lowered, because the hash is later compared with the stored one as plain text.
bool isContentHash(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

}  // namespace

LocalPatientConsentFormPersistence::LocalPatientConsentFormPersistence(Dependencies dependencies)
    : _deps(std::move(dependencies))
{
    // The system clock is not owned here, so the shared pointer gets a deleter that does nothing;
    // the default deleter would try to free an object that was not allocated for it.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    if (!_deps.intents)
        _deps.intents = [] { return ConsentPdfFilingIntents::notInstalled(); };
    if (!_deps.pendingForms)
        _deps.pendingForms = std::make_shared<ConsentPendingSignedForms>(ConsentPendingSignedForms::Dependencies{});
    // Without an injected writer the bytes go through the clinical media store. Both callbacks are
    // passed on, since the binding and read-back check in writeFile depend on them.
    if (!_deps.writeSealed)
        _deps.writeSealed = [](const QString& file, const QString& relative, QByteArrayView bytes,
                               const WriteCallbacks& callbacks) {
            ClinicalMediaStore::writeFile(file, relative, bytes,
                                          ClinicalMediaStore::WriteCallbacks{callbacks.beforeWrite, callbacks.afterWrite});
        };
}

ConsentPdfFilingIntents LocalPatientConsentFormPersistence::intents() const { return _deps.intents(); }

// Turns both an unset provider and a null answer into the same StateError, so callers can use the
// reference without a check. The reference is meant for immediate use: the provider may answer
// differently at the next call.
LocalDocumentStore& LocalPatientConsentFormPersistence::requireDocuments() const
{
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        throw StateError(QStringLiteral("Local database is unavailable."));
    return *documents;
}

const StoragePathManager& LocalPatientConsentFormPersistence::requirePaths() const
{
    const StoragePathManager* paths = _deps.storagePaths ? _deps.storagePaths() : nullptr;
    if (!paths)
        throw StateError(QStringLiteral("Local database is unavailable."));
    return *paths;
}

Instant LocalPatientConsentFormPersistence::now() const { return _deps.clock->now(); }

QString LocalPatientConsentFormPersistence::clinicName() const
{
    // The name is trimmed before the test, so a profile name of spaces alone also gives "This
    // clinic".
    const QString name = _deps.doctorProfile ? TextUtils::trim(_deps.doctorProfile().clinicName()) : QString();
    return name.isEmpty() ? QStringLiteral("This clinic") : name;
}

QStringList LocalPatientConsentFormPersistence::clinicLines() const
{
    if (!_deps.doctorProfile)
        return {};
    const ClinicIdentity clinic = ClinicIdentity::from(_deps.doctorProfile());
    QStringList lines = clinic.contactLines();
    // The Hindi name goes above the contact lines, and only when set, so no blank first line
    // appears.
    if (!clinic.nameHindi.isEmpty())
        lines.prepend(clinic.nameHindi);
    return lines;
}

QString LocalPatientConsentFormPersistence::generateRelativePath(const QString& fileName, const QString& patientId) const
{
    return requirePaths().generateRelativePath(fileName, patientId, QStringLiteral("documents"));
}

QString LocalPatientConsentFormPersistence::resolveAbsolutePath(const QString& relativePath) const
{
    return requirePaths().resolveToAbsolutePath(relativePath);
}

QString LocalPatientConsentFormPersistence::beginConsentPdfFilingIntent(const QString& documentId, const QString& fileName,
                                                                        const QString& patientId,
                                                                        const QString& relativePath) const
{
    return intents().begin(documentId, fileName, patientId, relativePath);
}

void LocalPatientConsentFormPersistence::writeFile(const QString& absolutePath, const QByteArray& bytes,
                                                   const QString& relativePath, const QString& documentId,
                                                   const QString& fileName, const std::optional<QString>& intentKey,
                                                   const QString& patientId,
                                                   const std::function<void(const QString& hash)>& bound) const
{
    // Carries the hash from the callback before the write to the one after it. Without an intent
    // key neither callback is set: the file is written, nothing is bound and `bound` is not
    // called.
    std::optional<QString> remembered;
    WriteCallbacks callbacks;
    // The callbacks run inside the write below: what they use must outlive it.
    const ConsentPdfFilingIntents filing = intentKey ? intents() : ConsentPdfFilingIntents{};
    if (intentKey) {
        callbacks.beforeWrite = [&](const QString& hash) {
            remembered = hash;
            filing.bind(hash, documentId, fileName, *intentKey, patientId, relativePath);
        };
        callbacks.afterWrite = [&](const QString& readBack) {
            // The hash read back must equal the one bound to the intent before the write. The
            // throw comes before `bound`, so the caller never learns a hash that differs from the
            // intent's.
            if (!remembered || *remembered != readBack)
                throw StateError(QStringLiteral("consent_pdf_filing_readback_mismatch"));
            if (bound)
                bound(readBack);
        };
    }
    _deps.writeSealed(absolutePath, relativePath, QByteArrayView(bytes), callbacks);
}

LocalDocumentAppendOutcome LocalPatientConsentFormPersistence::fileDocument(
    const QString& absolutePath, const QString& fileName, const QString& contentHash,
    const std::optional<QString>& intentKey, const QString& documentId, const Authority& authority,
    const QString& patientId) const
{
    if (!intentKey)
        throw StateError(QStringLiteral("consent_pdf_filing_content_hash_missing"));
    // The trimmed hash is used from here on, both for the comparison with a filed row and for the
    // append options.
    const QString hash = TextUtils::trim(contentHash);
    if (!isContentHash(hash))
        throw StateError(QStringLiteral("consent_pdf_filing_content_hash_invalid"));
    // Folds three cases into one exception: no authority callback, one that answers false and one
    // that throws. It never returns false, so a refusal leaves the append as
    // PatientConsentAuthorityException and not as an outcome.
    const auto guarded = [&authority] {
        bool current = false;
        try {
            current = authority && authority();
        } catch (...) {
        }
        if (!current)
            throw PatientConsentAuthorityException();
        return true;
    };
    // A retry after a filing whose answer was lost: the append would ask for the intent, which
    // the filing removed, so the document on file under this id with this content is recognised
    // here.
    if (const std::optional<SyncStoredRow> filed = requireDocuments().getDocumentById(documentId)) {
        auto text = [&](const char* column) { return ValueText::of(filed->value(QString::fromLatin1(column)).json()); };
        // All four must hold: a consent form, not deleted, the same patient and the same content.
        // Patient ids are compared in canonical form, so two spellings of one number match. If any
        // differs, control goes on to the append, which decides about the id already in use.
        if (text("doc_type") == QLatin1StringView("consent_form") && text("deleted_at").isEmpty()
            && PatientNumber::canonical(text("patient_id")) == PatientNumber::canonical(patientId)
            && text("media_content_hash") == hash)
            return LocalDocumentAppendOutcome::alreadyStored;
    }
    LocalDocumentAppendOptions options;
    options.consentFilingIntentKey = intentKey;
    options.consentFilingContentHash = hash;
    try {
        return requireDocuments()
            .appendLocalDocumentIfAbsent(QStringLiteral("consent_form"), fileName, absolutePath, documentId, guarded,
                                         patientId, QStringLiteral("consent form signed"), options)
            .outcome;
    } catch (const PatientErasureBarrierException&) {
        // The patient is under an erasure barrier, so the file already written is queued for the
        // intents to deal with. A failure to queue is caught here so that it cannot replace the
        // barrier exception the caller must see.
        const ConsentPdfFilingIntents filing = intents();
        bool queued = false;
        try {
            filing.queueRejectedForErasure(absolutePath, documentId, *intentKey, patientId);
            queued = true;
        } catch (...) {
        }
        bool intentLeft = false;
        // Asked only when queueing failed, to tell the caller whether the intent is still there.
        // If this question fails too, the flag stays false, so false can also mean unknown.
        if (!queued) {
            try {
                intentLeft = filing.has(*intentKey);
            } catch (...) {
            }
        }
        // Runs inside the handler, so the store's own exception is kept as the nested one. The new
        // exception has the same type, so callers catch one type and read both flags from it.
        std::throw_with_nested(PatientErasureBarrierException(QStringLiteral("dental_pdf_patient_erased"), queued, intentLeft));
    }
}

bool LocalPatientConsentFormPersistence::discardUnfiledMedia(const QString& absolutePath,
                                                             const std::optional<QString>& intentKey,
                                                             const QString& documentId, const QString& patientId) const
{
    // The decision whether the file may go rests with the intents; the key may be empty here,
    // unlike in fileDocument.
    return intents().discardProvenUnfiled(absolutePath, intentKey, documentId, patientId);
}

void LocalPatientConsentFormPersistence::recordPendingLedger(const ConsentPendingSignedForms::Form& form) const
{
    _deps.pendingForms->record(form);
}

void LocalPatientConsentFormPersistence::clearPendingLedger(const QString& formId) const
{
    _deps.pendingForms->clear(formId);
}

void LocalPatientConsentFormPersistence::clearPendingLedgerInTransaction(Database& tx, const QString& formId) const
{
    // Works on the caller's transaction, so the record's removal stands or falls with the caller's
    // other changes.
    _deps.pendingForms->clearInTransaction(tx, formId);
}

void LocalPatientConsentFormPersistence::pendingLedgerClearedInCommit(const QString& formId) const
{
    // A static call given the form id alone: it uses neither a transaction nor the injected
    // pending-forms object.
    ConsentPendingSignedForms::noteCleared(formId);
}

QString LocalPatientConsentFormPersistence::recordPendingAndBeginFiling(const ConsentPendingSignedForms::Form& form,
                                                                        const QString& documentId, const QString& fileName,
                                                                        const QString& patientId,
                                                                        const QString& relativePath, const QByteArray& pdf) const
{
    const ConsentPdfFilingIntents filing = intents();
    // `beginBound` is optional. When it is unset, the base class's version of this step runs
    // instead.
    if (!filing.beginBound)
        return PatientConsentFormPersistence::recordPendingAndBeginFiling(form, documentId, fileName, patientId,
                                                                         relativePath, pdf);
    // The record, the intent and its hash in one commit.
    return filing.beginBound(documentId, fileName, patientId, relativePath, clinicalMediaContentHash(QByteArrayView(pdf)),
                             [&] { recordPendingLedger(form); });
}
