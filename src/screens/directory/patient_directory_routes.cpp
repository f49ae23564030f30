/*
 * Builds the directory screen by packing its environment and three navigation callbacks into one
 * options value; the new screen has no parent here, so the caller takes charge of it.
 */
#include "screens/directory/patient_directory_routes.h"

#include "screens/directory/admin_dashboard_screen.h"
#include "screens/patients/patient_routes.h"

AdminDashboardScreen* PatientDirectoryRoutes::build(const PatientDirectoryEnvironment& directory,
                                                    const PatientScreensEnvironment& patients,
                                                    std::function<void(const QString& list)> openList)
{
    AdminDashboardScreen::Options options;
    options.env = directory;
    // Both closures hold their own copy of the patients environment, because they run long after
    // build() and its references are gone.
    options.openPatient = [patients](QWidget* context, const QString& number) {
        PatientRoutes::openPatient(context, number, patients);
    };
    options.registrationScreen = [patients] { return PatientRoutes::build(QStringLiteral("/register-patient"), patients); };
    options.openList = std::move(openList);
    return new AdminDashboardScreen(std::move(options));
}
