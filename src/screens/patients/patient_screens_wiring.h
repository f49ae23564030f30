#pragma once

#include "screens/patients/patient_screens_environment.h"

class LocalDbService;

// The one place where the running program connects the patient record screens to its
// services: the patient store over the database service's commit path, the media store, the
// pincode directory, the clinical search index, the file dialogs and the text recognition.
class PatientScreensWiring {
public:
    PatientScreensWiring() = delete;
    static PatientScreensEnvironment forLocalDb(LocalDbService& db);
};
