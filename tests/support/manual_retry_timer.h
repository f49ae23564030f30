#pragma once

#include "services/sync/sync_quarantine_retry_scheduler.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A retry timer the test fires by hand: it only remembers the last shot asked for.
struct ManualShot {
    std::optional<std::chrono::milliseconds> delay;
    std::function<void()> fire;
};

class ManualTimer final : public SyncQuarantineRetryScheduler::Timer {
public:
    explicit ManualTimer(std::shared_ptr<ManualShot> shot) : _shot(std::move(shot)) {}
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        _shot->delay = delay;
        _shot->fire = std::move(fire);
    }
    void stop() override { *_shot = ManualShot(); }

private:
    std::shared_ptr<ManualShot> _shot;
};
