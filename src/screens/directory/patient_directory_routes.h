#pragma once

#include "screens/directory/patient_directory_environment.h"
#include "screens/patients/patient_screens_environment.h"

#include <QString>
#include <functional>

class AdminDashboardScreen;

// The patient directory as the shell opens it: a record opens the patient record hub, "Add
// patient" the registration page, and the five-star and birthday lists whatever the shell
// shows under those names.
class PatientDirectoryRoutes {
public:
    PatientDirectoryRoutes() = delete;
    static AdminDashboardScreen* build(const PatientDirectoryEnvironment& directory, const PatientScreensEnvironment& patients,
                                       std::function<void(const QString& list)> openList);
};
