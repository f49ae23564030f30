#pragma once

#include <memory>

class CertificateFiling;
class CertificateStore;
class ConsentPendingSignedForms;
class ConsentStore;
class LabStore;
class PatientConsentFormPersistence;

// What the clinical document pages the patient record hub opens work with: the lab orders and
// results, the certificate templates and the filing of issued certificates, the consent ledger,
// the signed consent forms' persistence and the records of forms a crash left part-saved. The
// program's composition builds one over its database and hands it to the routes that open the
// pages; every member is set.
struct ClinicalDocumentScreensEnvironment {
    std::shared_ptr<LabStore> labs;
    std::shared_ptr<CertificateStore> certificates;
    std::shared_ptr<CertificateFiling> certificateFiling;
    std::shared_ptr<ConsentStore> consent;
    std::shared_ptr<PatientConsentFormPersistence> consentForms;
    std::shared_ptr<ConsentPendingSignedForms> pendingConsentForms;
};
