/*
 * Keeps one process-wide environment, empty until installed, that install replaces as a whole and
 * current hands out by reference, so a later install shows through references already held.
 */
#include "screens/messaging/messaging_screens_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
MessagingScreensEnvironment& slot()
{
    static MessagingScreensEnvironment environment;
    return environment;
}
}  // namespace

MessagingScreensEnvironment& MessagingScreensEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void MessagingScreensEnvironment::install(MessagingScreensEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
