#pragma once

#include "screens/clinical_document_screens_environment.h"
#include "services/consent/consent_pdf_filing_intents.h"

class ClinicUserStore;
class LocalDbService;

// The lab store, the certificate templates, the certificate filing and the consent services
// over the database service (its documents, shared settings, storage paths and doctor profile)
// and the staff roster (who signs a certificate, who takes a consent), the signed consent form
// filing through `consentIntents` (ClinicalMediaFilingServices):
// the program's composition builds them once and owns them; tests build the same over their
// own database.
class ClinicalDocumentServices {
public:
    ClinicalDocumentServices() = delete;
    static ClinicalDocumentScreensEnvironment forLocalDb(LocalDbService& db, ClinicUserStore& staff,
                                                         ConsentPdfFilingIntents consentIntents);
};
