#pragma once

#include "screens/patients/patient_screens_environment.h"

#include <QString>
#include <QStringList>

class QWidget;

// The shell's routes to the patient record screens: "/register-patient" and "/clinical-search",
// and the patient record hub a search hit, a bill or a reminder opens.
class PatientRoutes {
public:
    PatientRoutes() = delete;

    static const QStringList& names();
    // The page of the route over the environment, or null for another route.
    static QWidget* build(const QString& route, const PatientScreensEnvironment& env);
    // Pushes the record hub of the patient (any spelling of the number) on the navigator of
    // `context`, with the dental core contribution in scope above `context`.
    static void openPatient(QWidget* context, const QString& patientId, const PatientScreensEnvironment& env);
};
