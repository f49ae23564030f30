#include "screens/front_desk/opd_queue_screens_environment.h"

#include <mutex>

namespace {
std::mutex& guard()
{
    static std::mutex m;
    return m;
}
OpdQueueScreensEnvironment& slot()
{
    static OpdQueueScreensEnvironment env;
    return env;
}
}  // namespace

OpdQueueScreensEnvironment OpdQueueScreensEnvironment::current()
{
    std::lock_guard lock(guard());
    return slot();
}

void OpdQueueScreensEnvironment::install(OpdQueueScreensEnvironment environment)
{
    std::lock_guard lock(guard());
    slot() = std::move(environment);
}
