#pragma once

#include "screens/patients/patient_screens_environment.h"

#include <QString>
#include <QStringList>

class QWidget;

// The shell's routes to the patient record screens: "/register-patient" and "/clinical-search",
// and the edit page a search hit opens (its row read off the UI thread).
class PatientRoutes {
public:
    PatientRoutes() = delete;

    static const QStringList& names();
    // The page of the route over the environment, or null for another route.
    static QWidget* build(const QString& route, const PatientScreensEnvironment& env);
    // Reads the patient and pushes its edit page on the navigator of `context`.
    static void openPatient(QWidget* context, const QString& patientId, const PatientScreensEnvironment& env);
};
