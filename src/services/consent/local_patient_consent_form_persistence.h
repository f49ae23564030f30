#pragma once

#include "models/doctor_profile.h"
#include "services/consent/consent_pdf_filing_intents.h"
#include "services/consent/patient_consent_form_persistence.h"

#include <QByteArrayView>
#include <functional>
#include <memory>

class Clock;
class LocalDocumentStore;
class StoragePathManager;

// The patient consent form's persistence over the local store: the doctor profile, the storage
// paths, the filing intents (ConsentPdfFilingIntents), the sealed media store and the local
// document append.
class LocalPatientConsentFormPersistence : public PatientConsentFormPersistence {
public:
    struct WriteCallbacks {
        std::function<void(const QString& hexDigest)> beforeWrite;
        std::function<void(const QString& hexDigest)> afterWrite;
    };

    struct Dependencies {
        std::function<LocalDocumentStore*()> documents;           // null while no database is open
        std::function<const StoragePathManager*()> storagePaths;  // null while no database is open
        std::function<DoctorProfile()> doctorProfile;
        // The consent filing's intent calls (ClinicalMediaFilingServices); default: the refusing
        // stand-ins (ConsentPdfFilingIntents::notInstalled).
        std::function<ConsentPdfFilingIntents()> intents;
        // The sealed write (ClinicalMediaStore::writeFile by default).
        std::function<void(const QString& file, const QString& relativePath, QByteArrayView bytes,
                           const WriteCallbacks& callbacks)>
            writeSealed;
        // The pending signed-form records of the same database (none: a list without a
        // database, whose writes are refused).
        std::shared_ptr<ConsentPendingSignedForms> pendingForms;

        std::shared_ptr<const Clock> clock;                       // default: the system clock
    };

    explicit LocalPatientConsentFormPersistence(Dependencies dependencies);

    Instant now() const override;
    QString clinicName() const override;
    QStringList clinicLines() const override;
    QString generateRelativePath(const QString& fileName, const QString& patientId) const override;
    QString resolveAbsolutePath(const QString& relativePath) const override;
    QString beginConsentPdfFilingIntent(const QString& documentId, const QString& fileName, const QString& patientId,
                                        const QString& relativePath) const override;
    void writeFile(const QString& absolutePath, const QByteArray& bytes, const QString& relativePath,
                   const QString& documentId, const QString& fileName, const std::optional<QString>& intentKey,
                   const QString& patientId, const std::function<void(const QString& hash)>& bound) const override;
    LocalDocumentAppendOutcome fileDocument(const QString& absolutePath, const QString& fileName,
                                            const QString& contentHash, const std::optional<QString>& intentKey,
                                            const QString& documentId, const Authority& authority,
                                            const QString& patientId) const override;
    bool discardUnfiledMedia(const QString& absolutePath, const std::optional<QString>& intentKey,
                             const QString& documentId, const QString& patientId) const override;
    void recordPendingLedger(const ConsentPendingSignedForms::Form& form) const override;
    void clearPendingLedger(const QString& formId) const override;
    void clearPendingLedgerInTransaction(Database& tx, const QString& formId) const override;
    void pendingLedgerClearedInCommit(const QString& formId) const override;
    QString recordPendingAndBeginFiling(const ConsentPendingSignedForms::Form& form, const QString& documentId,
                                        const QString& fileName, const QString& patientId, const QString& relativePath,
                                        const QByteArray& pdf) const override;

private:
    ConsentPdfFilingIntents intents() const;
    LocalDocumentStore& requireDocuments() const;
    const StoragePathManager& requirePaths() const;

    Dependencies _deps;
};
