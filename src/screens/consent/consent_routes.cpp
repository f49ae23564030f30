/*
 * Registers with PatientHubLaunchers the function that builds a ConsentScreen for each launch,
 * joining the launch's patient and access checks to the clinic's stores, which the lambda holds in
 * its own copy of the environment.
 */
#include "screens/consent/consent_routes.h"

#include "screens/consent/consent_screen.h"
#include "screens/consent/consent_write_authority.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patients/patient_screens_environment.h"

void ConsentRoutes::installLaunchers(const ClinicalDocumentScreensEnvironment& documents)
{
    PatientHubLaunchers::plug(PatientHubScreen::consent, [documents](const PatientHubLaunch& launch) -> QWidget* {
        std::function<ConsentWriteAuthority::Binding()> binding;
        std::function<bool()> rebinding;
        // The wrapper calls the hub's reader anew each time, so handle and generation are those of
        // the moment. With no reader, an empty function is passed on.
        if (launch.env && launch.env->binding) {
            auto read = launch.env->binding;
            binding = [read] {
                const PatientScreensEnvironment::Binding b = read();
                return ConsentWriteAuthority::Binding{b.handle, b.generation};
            };
        }
        if (launch.env)
            rebinding = launch.env->rebinding;
        return new ConsentScreen(launch.patientNumber, launch.patientName,
                                 ConsentWriteAuthority::make(launch.canUsePatient, binding, rebinding), documents.consent,
                                 documents.consentForms, documents.pendingConsentForms);
    });
}
