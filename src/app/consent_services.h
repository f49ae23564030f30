#pragma once

#include "screens/clinical_document_screens_environment.h"
#include "services/consent/consent_pdf_filing_intents.h"

class ClinicUserStore;
class LocalDbService;

// The consent ledger, the pending signed-form records and the signed form's persistence over
// the database service (its documents, patients, settings, storage paths and doctor profile,
// the messaging opt-out list and the privacy notice), set into `into`; the signed form files
// through `intents`, the consent filing's calls (ClinicalMediaFilingServices).
class ConsentServices {
public:
    ConsentServices() = delete;
    // `staff`: the staff roster, whose signed-in user a consent entry names.
    static void addTo(ClinicalDocumentScreensEnvironment& into, LocalDbService& db, ClinicUserStore& staff,
                      ConsentPdfFilingIntents intents);
};
