/*
 * Settles a patient's pending signed forms in two passes. The store first completes the entries of
 * forms that were filed and reports the forms that have no document. Each of those is then
 * discarded with its intent, unless this run recorded it or the authority no longer holds. A
 * failure on one form leaves its record in place and the loop goes on to the next.
 */
#include "services/consent/consent_signed_form_recovery.h"

#include "services/consent/consent_pending_signed_forms.h"
#include "services/consent/consent_store.h"
#include "services/consent/patient_consent_form_persistence.h"

namespace {

// A missing or throwing authority counts as a no, so asking it cannot make resolve throw.
bool answer(const std::function<bool()>& authority)
{
    try {
        return authority && authority();
    } catch (...) {
        return false;
    }
}

}  // namespace

QStringList ConsentSignedFormRecovery::resolve(const QString& patientId, const std::function<bool()>& authority,
                                               const ConsentStore& store,
                                               const PatientConsentFormPersistence& persistence,
                                               const ConsentPendingSignedForms& pending)
{
    QStringList completed;
    QList<ConsentPendingSignedForms::Form> unfiled;
    try {
        const QList<ConsentPendingSignedForms::Form> forms = pending.pendingFor(patientId);
        if (forms.isEmpty())
            return completed;
        completed = store.completeSignedForms(forms, authority, pending, &unfiled);
    } catch (...) {
        return completed;
    }
    for (const ConsentPendingSignedForms::Form& form : unfiled) {
        // The authority is asked last and afresh for each form, because it may lapse between two
        // discards.
        if (form.relativePath.isEmpty() || ConsentPendingSignedForms::isRecordedByThisRun(form.formId) || !answer(authority))
            continue;
        try {
            const QString absolute = persistence.resolveAbsolutePath(form.relativePath);
            // Beginning the same identity again gives the intent's key (and starts it afresh, which
            // the discard then removes with the file).
            const QString key =
                persistence.beginConsentPdfFilingIntent(form.formId, form.fileName, form.patientId, form.relativePath);
            // The pending record goes only after the discard has answered true; otherwise it is
            // kept for another attempt.
            if (persistence.discardUnfiledMedia(absolute, key, form.formId, form.patientId))
                persistence.clearPendingLedger(form.formId);
        } catch (...) {
            // The record stays for the next opening.
        }
    }
    return completed;
}
