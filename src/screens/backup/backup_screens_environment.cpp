/*
 * Holds the process's one environment behind a mutex; current() hands out a copy, so a later
 * install() doesn't alter the callbacks a page already holds.
 */
#include "screens/backup/backup_screens_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
BackupScreensEnvironment& slot()
{
    static BackupScreensEnvironment env;
    return env;
}
}  // namespace

BackupScreensEnvironment BackupScreensEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void BackupScreensEnvironment::install(BackupScreensEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
