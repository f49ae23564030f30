#pragma once

#include "screens/clinical_document_screens_environment.h"

// "Open consent" of the patient record hub: the consent screen for the hub's patient, with a
// write-authority callback that follows the hub (ConsentWriteAuthority), over the clinic's consent
// ledger and signed forms.
class ConsentRoutes {
public:
    ConsentRoutes() = delete;
    static void installLaunchers(const ClinicalDocumentScreensEnvironment& documents);
};
