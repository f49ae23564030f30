#pragma once

#include "screens/clinical_document_screens_environment.h"

// The clinical document screens the patient record hub opens: "Open results" (the lab results
// page), "Write a certificate" (the certificate page) and "Open consent" (the consent page),
// plugged into the hub's launcher table over the clinic's document services.
class ClinicalDocumentRoutes {
public:
    ClinicalDocumentRoutes() = delete;
    static void installLaunchers(const ClinicalDocumentScreensEnvironment& documents);
};
