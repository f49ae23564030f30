/*
 * Holds one process-wide SettingsEnvironment, created empty on first use; install replaces its
 * whole content under a mutex, so two installs cannot interleave.
 */
#include "screens/settings/settings_environment.h"

#include <mutex>

namespace {
std::mutex& environmentMutex()
{
    static std::mutex mutex;
    return mutex;
}
}  // namespace

SettingsEnvironment& SettingsEnvironment::current()
{
    static SettingsEnvironment environment;
    return environment;
}

void SettingsEnvironment::install(SettingsEnvironment environment)
{
    std::lock_guard lock(environmentMutex());
    current() = std::move(environment);
}
