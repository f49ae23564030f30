#pragma once

#include "screens/directory/patient_directory_environment.h"

class ClinicUserStore;
class LocalDbService;
class PrivilegedActionGuard;

// The one place where the running program connects the patient directory to the database
// service, the privileged-action guard, the staff roster, the atomic file save and the file dialog.
class PatientDirectoryWiring {
public:
    PatientDirectoryWiring() = delete;
    static PatientDirectoryEnvironment forLocalDb(LocalDbService& db, PrivilegedActionGuard& guard, ClinicUserStore& staff);
};
