/*
 * Holds one environment for the whole process behind a mutex. install() replaces it whole, while
 * current() returns a copy, which a later install() leaves as it was.
 */
#include "screens/sync_diagnostics/sync_diagnostics_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
SyncDiagnosticsEnvironment& slot()
{
    static SyncDiagnosticsEnvironment environment;
    return environment;
}
}  // namespace

SyncDiagnosticsEnvironment SyncDiagnosticsEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void SyncDiagnosticsEnvironment::install(SyncDiagnosticsEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
