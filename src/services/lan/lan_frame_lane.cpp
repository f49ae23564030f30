#include "services/lan/lan_frame_lane.h"

void LanFrameLane::post(quint64 connection, std::function<void()> job)
{
    {
        std::lock_guard lock(_mutex);
        _queue.emplace_back(connection, std::move(job));
        if (_draining)
            return;  // the running loop takes it
        _draining = true;
    }
    // The loop that ended last has nothing left to do but return.
    try {
        _lane.wait();
    } catch (...) {
    }
    _lane.start([this] { drain(); });
}

void LanFrameLane::drain()
{
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(_mutex);
            if (_queue.empty()) {
                _draining = false;
                return;
            }
            _running = _queue.front().first;
            next = std::move(_queue.front().second);
            _queue.pop_front();
        }
        try {
            next();
        } catch (...) {
            // Each job reports its own failure; nothing else may stop the queue.
        }
        next = nullptr;  // its captures (a frame, a message) go before the job counts as done
        {
            std::lock_guard lock(_mutex);
            _running = 0;
        }
        _idle.notify_all();
    }
}

void LanFrameLane::drop(quint64 connection)
{
    std::deque<std::pair<quint64, std::function<void()>>> dropped;
    {
        std::unique_lock lock(_mutex);
        for (auto it = _queue.begin(); it != _queue.end();) {
            if (it->first == connection) {
                dropped.push_back(std::move(*it));
                it = _queue.erase(it);
            } else {
                ++it;
            }
        }
        _idle.wait(lock, [&] { return _running != connection; });
    }
}
