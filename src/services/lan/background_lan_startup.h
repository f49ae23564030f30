#pragma once

#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ClinicalTransportAuthorization;

// Starts LAN sync in the background, so that a gate pass never waits for it. Each start runs on
// its own worker under the authorization generation current when it was asked for; it gives up
// when that generation is no longer current, and on a failure disposes and reports it. A new
// start or `stop` cancels the one before (and `stop` disposes). Thread-safe.
class BackgroundLanStartup {
public:
    using StartOperation = std::function<void(const QString& clinicGroupId)>;
    using DisposeOperation = std::function<void()>;
    using FailureReport = std::function<void(std::exception_ptr)>;

    BackgroundLanStartup(ClinicalTransportAuthorization& authorization, StartOperation start, DisposeOperation dispose,
                         FailureReport onFailure);
    ~BackgroundLanStartup();

    // Nothing when no authorization is current.
    void start(const QString& clinicGroupId);
    void stop();
    // Waits for the start in progress, if any (for shutdown and tests).
    void waitIdle();

private:
    void joinWorker(std::unique_lock<std::mutex>& lock);

    ClinicalTransportAuthorization& _authorization;
    StartOperation _start;
    DisposeOperation _dispose;
    FailureReport _onFailure;
    std::mutex _mutex;
    std::thread _worker;
    std::shared_ptr<std::atomic_bool> _cancelled;
};
