/*
 * Holds one process-wide environment, default-built on first use; install() replaces its contents
 * in place, so a reference handed out earlier by current() refers to the newly installed values.
 */
#include "screens/front_desk/todays_appointments_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
TodaysAppointmentsEnvironment& slot()
{
    static TodaysAppointmentsEnvironment environment;
    return environment;
}
}  // namespace

TodaysAppointmentsEnvironment& TodaysAppointmentsEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void TodaysAppointmentsEnvironment::install(TodaysAppointmentsEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
