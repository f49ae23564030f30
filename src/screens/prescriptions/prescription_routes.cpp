#include "screens/prescriptions/prescription_routes.h"

#include "runtime/text_utils.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/prescriptions/digital_prescription_screen.h"
#include "screens/prescriptions/digital_prescription_viewer.h"
#include "screens/prescriptions/prescription_screens_environment.h"
#include "services/consultation_mode.h"
#include "utils/value_text.h"

QWidget* PrescriptionRoutes::editor(const QString& patientId, const QString& patientName, const QString& consultationModeWire)
{
    std::optional<ConsultationMode> mode;
    if (!TextUtils::trim(consultationModeWire).isEmpty())
        mode = ConsultationMode::fromWire(consultationModeWire);
    return new DigitalPrescriptionScreen(PrescriptionScreensEnvironment::current(), patientId, patientName, mode);
}

QWidget* PrescriptionRoutes::viewer(const JsonObject& prescription, const QString& documentId)
{
    return new DigitalPrescriptionViewer(PrescriptionScreensEnvironment::current(), prescription, documentId);
}

void PrescriptionRoutes::install()
{
    PatientHubLaunchers::plug(PatientHubScreen::prescription, [](const PatientHubLaunch& launch) -> QWidget* {
        JsonObject document = launch.document;
        QString documentId;
        if (document.isEmpty())
            document = PatientHubLaunchers::takeDocument(PatientHubScreen::prescription, &documentId);
        if (!document.isEmpty())
            return viewer(document, documentId);
        // The chart number the row is stored under, not the spelling the hub was opened with.
        const QString stored = TextUtils::trim(ValueText::of(launch.patientRow.value(QStringLiteral("patient_number"))));
        return editor(stored.isEmpty() ? launch.patientNumber : stored, launch.patientName, launch.consultationMode);
    });
}
