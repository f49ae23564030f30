/*
 * Holds one environment for the whole process, empty until the first install; each install
 * replaces it whole, so copies taken earlier keep the functions they had.
 */
#include "screens/patients/patient_screens_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
PatientScreensEnvironment& slot()
{
    static PatientScreensEnvironment environment;
    return environment;
}
}  // namespace

PatientScreensEnvironment& PatientScreensEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void PatientScreensEnvironment::install(PatientScreensEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
