/*
 * Turns a launch from the patient hub into a prescription screen. install() plugs one handler into
 * the hub's launcher table; at each launch it opens the viewer when a stored document is at hand
 * and the editor otherwise. The handler holds its own copy of the environment, so later changes to
 * the caller's copy do not reach it.
 */
#include "screens/prescriptions/prescription_routes.h"

#include "runtime/text_utils.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/prescriptions/digital_prescription_screen.h"
#include "screens/prescriptions/digital_prescription_viewer.h"
#include "screens/prescriptions/prescription_screens_environment.h"
#include "services/consultation_mode.h"
#include "utils/value_text.h"

QWidget* PrescriptionRoutes::editor(const PrescriptionScreensEnvironment& environment, const QString& patientId,
                                    const QString& patientName, const QString& consultationModeWire)
{
    std::optional<ConsultationMode> mode;
    // Blank text leaves the mode unset, so fromWire() is not asked to parse an empty string.
    if (!TextUtils::trim(consultationModeWire).isEmpty())
        mode = ConsultationMode::fromWire(consultationModeWire);
    return new DigitalPrescriptionScreen(environment, patientId, patientName, mode);
}

QWidget* PrescriptionRoutes::viewer(const PrescriptionScreensEnvironment& environment, const JsonObject& prescription,
                                    const QString& documentId)
{
    return new DigitalPrescriptionViewer(environment, prescription, documentId);
}

void PrescriptionRoutes::install(PrescriptionScreensEnvironment environment)
{
    PatientHubLaunchers::plug(PatientHubScreen::prescription, [environment](const PatientHubLaunch& launch) -> QWidget* {
        JsonObject document = launch.document;
        QString documentId;
        // A document carried by the launch itself wins and leaves documentId empty; the id is
        // filled only through takeDocument().
        if (document.isEmpty())
            document = PatientHubLaunchers::takeDocument(PatientHubScreen::prescription, &documentId);
        if (!document.isEmpty())
            return viewer(environment, document, documentId);
        // The chart number the row is stored under, not the spelling the hub was opened with.
        const QString stored = TextUtils::trim(ValueText::of(launch.patientRow.value(QStringLiteral("patient_number"))));
        // A row holding " P12 " gives "P12"; a row without a number falls back to the launch's
        // own.
        return editor(environment, stored.isEmpty() ? launch.patientNumber : stored, launch.patientName, launch.consultationMode);
    });
}
