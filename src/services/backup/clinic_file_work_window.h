#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class BackgroundLane;

// The per-file work of a sequence of files (a restore's kept originals, its installs), a few
// files at a time, each on a lane of its own, finished in the order it was started. The caller
// starts the jobs in sequence order and finishes the oldest before it starts one more than the
// window holds, so the failure it meets first is the one of the lowest place in the sequence, as
// a loop over one file at a time would have met it: every job before it ran to its end, and no
// job is left running once a failure is out.
// Held: as many jobs as the window is wide.
class ClinicFileWorkWindow {
public:
    // width: jobs in flight at most (at least 1).
    ClinicFileWorkWindow(const QString& label, int width);
    // Waits for every job still running (their failures are dropped).
    ~ClinicFileWorkWindow();
    ClinicFileWorkWindow(const ClinicFileWorkWindow&) = delete;
    ClinicFileWorkWindow& operator=(const ClinicFileWorkWindow&) = delete;

    // Four files in flight keep two cores busy even while a large scan is the oldest of them.
    static constexpr int kRestoreWidth = 4;

    bool full() const { return _running == qsizetype(_lanes.size()); }
    bool empty() const { return _running == 0; }
    // Hands the next job to a lane; StateError "background_lane_busy" when the window is full.
    void start(std::function<void()> job);
    // Waits for the oldest running job. When it failed, the younger ones are waited for too
    // (their failures are dropped) and its failure is rethrown. Nothing when none runs.
    void finishOldest();
    // Waits for every running job, dropping their failures (a failure path that is about to
    // remove what the jobs write).
    void drain() noexcept;

private:
    std::vector<std::unique_ptr<BackgroundLane>> _lanes;
    qsizetype _oldest = 0;   // lane of the oldest running job
    qsizetype _running = 0;  // jobs started and not finished
};
