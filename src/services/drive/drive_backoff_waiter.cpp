/*
 * Supplies the waiter that really sleeps: one instance, built on the first call of system() and
 * shared by its callers.
 */
#include "services/drive/drive_backoff_waiter.h"

#include <thread>

namespace {
class SleepingWaiter final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }
};
}  // namespace

DriveBackoffWaiter& DriveBackoffWaiter::system()
{
    static SleepingWaiter waiter;
    return waiter;
}
