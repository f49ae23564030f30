#pragma once

#include "screens/problem_list/problem_list_environment.h"

class ClinicUserStore;
class LocalDbService;

// Connects the problem list screen to the condition store of the database service, the staff
// roster's signed-in user and the device name, and plugs it into the patient record hub's
// launcher table.
class ProblemListWiring {
public:
    ProblemListWiring() = delete;
    // `staff`: the staff roster (who records an entry); `cap`: the entries a read uses at most
    // (ConditionStore::kClinicCap).
    static ProblemListEnvironment forLocalDb(LocalDbService& db, ClinicUserStore& staff, int cap = 20000);
    // Plugs PatientHubScreen::problemList over `environment` (the patient's number and name).
    static void plugLaunchers(ProblemListEnvironment environment);
};
