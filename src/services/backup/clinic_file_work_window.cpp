/*
 * Runs jobs on a ring of lanes, with _oldest and _running marking the busy stretch that start
 * extends and finishOldest shortens.
 */
#include "services/backup/clinic_file_work_window.h"

#include "runtime/background_lane.h"
#include "runtime/state_error.h"

#include <algorithm>

ClinicFileWorkWindow::ClinicFileWorkWindow(const QString& label, int width)
{
    for (int i = 0; i < std::max(1, width); ++i)
        _lanes.push_back(std::make_unique<BackgroundLane>(label));
}

ClinicFileWorkWindow::~ClinicFileWorkWindow() { drain(); }

void ClinicFileWorkWindow::start(std::function<void()> job)
{
    if (full())
        throw StateError(QStringLiteral("background_lane_busy"));
    // With four lanes, _oldest 3 and _running 2, lanes 3 and 0 are busy and (3 + 2) % 4 picks lane
    // 1.
    const qsizetype lane = (_oldest + _running) % qsizetype(_lanes.size());
    _lanes[size_t(lane)]->start(std::move(job));
    ++_running;
}

void ClinicFileWorkWindow::finishOldest()
{
    if (_running == 0)
        return;
    BackgroundLane& lane = *_lanes[size_t(_oldest)];
    // Moved on before the wait, so a failed job has already left the window when drain takes the
    // rest.
    _oldest = (_oldest + 1) % qsizetype(_lanes.size());
    --_running;
    try {
        lane.wait();
    } catch (...) {
        drain();
        throw;
    }
}

void ClinicFileWorkWindow::drain() noexcept
{
    while (_running > 0) {
        try {
            finishOldest();
        } catch (...) {
        }
    }
}
