#include "screens/clinical_document_routes.h"

#include "screens/certificates/certificate_screen.h"
#include "screens/consent/consent_routes.h"
#include "screens/labs/lab_results_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"

void ClinicalDocumentRoutes::installLaunchers()
{
    PatientHubLaunchers::plug(PatientHubScreen::labResults, [](const PatientHubLaunch& launch) -> QWidget* {
        return new LabResultsScreen(launch.patientNumber, launch.patientName);
    });
    PatientHubLaunchers::plug(PatientHubScreen::certificate, [](const PatientHubLaunch& launch) -> QWidget* {
        return new CertificateScreen(launch.patientNumber, launch.patientName, QString());
    });
    ConsentRoutes::installLaunchers();
}
