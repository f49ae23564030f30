/*
 * Plugs page factories into the hub's launcher table and leaves the consent pages to their own
 * installer. A page is built only when its launcher runs, from the patient in that launch.
 */
#include "screens/clinical_document_routes.h"

#include "screens/certificates/certificate_screen.h"
#include "screens/consent/consent_routes.h"
#include "screens/labs/lab_results_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"

void ClinicalDocumentRoutes::installLaunchers(const ClinicalDocumentScreensEnvironment& documents)
{
    // The shared pointers are captured by copy, so the launchers keep their services alive after
    // `documents` is gone.
    PatientHubLaunchers::plug(PatientHubScreen::labResults, [labs = documents.labs](const PatientHubLaunch& launch) -> QWidget* {
        return new LabResultsScreen(launch.patientNumber, launch.patientName, labs);
    });
    PatientHubLaunchers::plug(PatientHubScreen::certificate,
                              [store = documents.certificates, filing = documents.certificateFiling](const PatientHubLaunch& launch) -> QWidget* {
                                  return new CertificateScreen(launch.patientNumber, launch.patientName, QString(), store, filing);
                              });
    ConsentRoutes::installLaunchers(documents);
}
