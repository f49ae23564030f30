#pragma once

#include "runtime/background_lane.h"

#include <QString>
#include <QtGlobal>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

// A queue of the LAN engine's frame jobs (opening or sealing large frames) run one after another
// on one background thread, in the order they came, so that the next frame is sealed while the
// last one goes out and opened while the next one comes in. Each job belongs to a connection;
// closing the connection drops its queued jobs and waits for its running one, so that the
// connection's cipher may go next. Called from the engine's network thread.
class LanFrameLane {
public:
    explicit LanFrameLane(const QString& label) : _lane(label) {}
    LanFrameLane(const LanFrameLane&) = delete;
    LanFrameLane& operator=(const LanFrameLane&) = delete;

    // Hands a job of a connection to the queue; starts the lane's loop when it is not running.
    void post(quint64 connection, std::function<void()> job);
    // Drops the queued jobs of a connection and waits for the one running, if any.
    void drop(quint64 connection);

private:
    void drain();

    std::mutex _mutex;
    std::condition_variable _idle;
    std::deque<std::pair<quint64, std::function<void()>>> _queue;  // connection, job
    quint64 _running = 0;    // the connection whose job runs now
    bool _draining = false;  // the lane runs its queue
    BackgroundLane _lane;    // last: it goes first, while the queue is still there
};
