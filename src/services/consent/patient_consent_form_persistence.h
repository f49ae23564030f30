#pragma once

#include "runtime/instant.h"
#include "services/consent/consent_pending_signed_forms.h"
#include "services/media/local_document_append_result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;

// Where the patient consent form's staged save reaches storage: the clinic's name, the file's
// place under the patient's documents folder, the filing intent, the sealed write bound to the
// intent, the "consent_form" document and the discard of a proven unfiled file; and the
// device-local record of the form's pending ledger events. Calls are synchronous and made off
// the UI thread; every failure is thrown.
class PatientConsentFormPersistence {
public:
    using Authority = std::function<bool()>;

    virtual ~PatientConsentFormPersistence() = default;

    virtual Instant now() const = 0;
    // The doctor profile's clinic name when set, else "This clinic".
    virtual QString clinicName() const = 0;
    // The lines printed under the clinic's name: its Hindi name, address, phones and registration.
    virtual QStringList clinicLines() const { return {}; }
    virtual QString generateRelativePath(const QString& fileName, const QString& patientId) const = 0;
    virtual QString resolveAbsolutePath(const QString& relativePath) const = 0;
    virtual QString beginConsentPdfFilingIntent(const QString& documentId, const QString& fileName,
                                                const QString& patientId, const QString& relativePath) const = 0;
    // Seals the bytes to the path with the hash bound to the intent before the write and the
    // read-back checked after it; `bound` receives the hash.
    virtual void writeFile(const QString& absolutePath, const QByteArray& bytes, const QString& relativePath,
                           const QString& documentId, const QString& fileName, const std::optional<QString>& intentKey,
                           const QString& patientId, const std::function<void(const QString& hash)>& bound) const = 0;
    virtual LocalDocumentAppendOutcome fileDocument(const QString& absolutePath, const QString& fileName,
                                                    const QString& contentHash, const std::optional<QString>& intentKey,
                                                    const QString& documentId, const Authority& authority,
                                                    const QString& patientId) const = 0;
    virtual bool discardUnfiledMedia(const QString& absolutePath, const std::optional<QString>& intentKey,
                                     const QString& documentId, const QString& patientId) const = 0;

    virtual void recordPendingLedger(const ConsentPendingSignedForms::Form& form) const = 0;
    virtual void clearPendingLedger(const QString& formId) const = 0;
    // The pending record's removal inside the commit of the form's last ledger entries (`tx`);
    // `pendingLedgerClearedInCommit` follows once that commit is over. A store whose record
    // lives elsewhere clears it there.
    virtual void clearPendingLedgerInTransaction(Database& tx, const QString& formId) const
    {
        (void)tx;
        clearPendingLedger(formId);
    }
    virtual void pendingLedgerClearedInCommit(const QString& formId) const { (void)formId; }

    // The form's pending record, then its filing intent (its key is the answer), both before the
    // file is written. A store that can also binds the intent to the SHA-256 of `pdf` there, and
    // makes the three one commit: a crash then leaves all of them or none, never a record without
    // its intent, and the write's own bind finds the intent bound to these bytes already.
    virtual QString recordPendingAndBeginFiling(const ConsentPendingSignedForms::Form& form, const QString& documentId,
                                                const QString& fileName, const QString& patientId,
                                                const QString& relativePath, const QByteArray& pdf) const
    {
        (void)pdf;
        recordPendingLedger(form);
        return beginConsentPdfFilingIntent(documentId, fileName, patientId, relativePath);
    }
};
