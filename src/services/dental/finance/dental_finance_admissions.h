#pragma once

struct DentalLifecycleRoutines;

// The admissions of the finance and patient-experience records, registered by owner name.
class DentalFinanceAdmissions {
public:
    DentalFinanceAdmissions() = delete;
    static void registerInto(DentalLifecycleRoutines& routines);
};
