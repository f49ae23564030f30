#pragma once

struct DentalLifecycleRoutines;

// The admissions of the periodontal and advanced imaging records, registered by owner name.
class DentalPeriodontalImagingAdmissions {
public:
    DentalPeriodontalImagingAdmissions() = delete;
    static void registerInto(DentalLifecycleRoutines& routines);
};
