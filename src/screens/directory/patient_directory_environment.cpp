/*
 * Keeps one process-wide environment behind a mutex; current() returns a copy made under the lock,
 * so a later install() leaves environments already handed out as they were.
 */
#include "screens/directory/patient_directory_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
PatientDirectoryEnvironment& slot()
{
    static PatientDirectoryEnvironment environment;
    return environment;
}
}  // namespace

PatientDirectoryEnvironment PatientDirectoryEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void PatientDirectoryEnvironment::install(PatientDirectoryEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
