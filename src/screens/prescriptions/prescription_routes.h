#pragma once

#include "runtime/json_value.h"
#include "screens/prescriptions/prescription_screens_environment.h"

#include <QString>
#include <optional>

class QWidget;
class ConsultationMode;

// Where the prescription screens are reached: the patient record hub's prescription entry
// (a new prescription, or a stored one opened from the Prescriptions collection), the visit
// note's "Write a prescription" through the same entry with its consultation mode, and the
// registration form's document sheet.
class PrescriptionRoutes {
public:
    PrescriptionRoutes() = delete;

    // Plugs the screens over `environment` into the hub's launcher table (UI thread, at start-up).
    static void install(PrescriptionScreensEnvironment environment);
    static QWidget* editor(const PrescriptionScreensEnvironment& environment, const QString& patientId,
                           const QString& patientName, const QString& consultationModeWire = {});
    // `documentId`: the prescription's document row, whose filed PDF a print or share hands on.
    static QWidget* viewer(const PrescriptionScreensEnvironment& environment, const JsonObject& prescription,
                           const QString& documentId = QString());
};
