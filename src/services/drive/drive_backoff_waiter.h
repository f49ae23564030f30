#pragma once

#include <chrono>

// Waits between Drive retries. The program sleeps; tests record the waits and return at once.
class DriveBackoffWaiter {
public:
    virtual ~DriveBackoffWaiter() = default;
    virtual void wait(std::chrono::milliseconds delay) = 0;

    // Sleeps on the calling thread.
    static DriveBackoffWaiter& system();
};
