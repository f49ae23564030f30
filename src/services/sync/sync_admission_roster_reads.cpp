/*
 * Runs roster reads on one worker thread that sleeps until a request, a reported unknown device or
 * the schedule makes one due. The due times, flags and counter are shared under `_mutex`, and
 * whoever moves one of them wakes the worker. The lock is released around the read, the `allowed`
 * check and the listeners, so these may call back in. `readNow` bypasses the worker but records
 * its result through the same path.
 */
#include "services/sync/sync_admission_roster_reads.h"

#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_admission_roster_peers.h"

#include <algorithm>

SyncAdmissionRosterReads::SyncAdmissionRosterReads(Read read, std::shared_ptr<SyncAdmissionRoster> roster,
                                                   std::function<bool()> allowed)
    : SyncAdmissionRosterReads(std::move(read), std::move(roster), std::move(allowed), Timing{})
{
}

SyncAdmissionRosterReads::SyncAdmissionRosterReads(Read read, std::shared_ptr<SyncAdmissionRoster> roster,
                                                   std::function<bool()> allowed, Timing timing)
    : _read(std::move(read)), _roster(std::move(roster)), _allowed(std::move(allowed)), _timing(timing)
{
    if (_roster)
        _unknownListener = _roster->addUnknownDeviceListener([this] { reportUnknownDevice(); });
    _worker = std::thread([this] { run(); });
}

SyncAdmissionRosterReads::~SyncAdmissionRosterReads()
{
    // Unhook the roster's callback before stopping, since it captures this object. The join then
    // waits for a read still in progress.
    if (_roster)
        _roster->removeUnknownDeviceListener(_unknownListener);
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _worker.join();
}

void SyncAdmissionRosterReads::requestRead()
{
    {
        std::lock_guard lock(_mutex);
        _requested = true;
    }
    _wake.notify_all();
}

void SyncAdmissionRosterReads::reportUnknownDevice()
{
    {
        std::lock_guard lock(_mutex);
        if (_unknownDue)
            return;  // one read is already due for it
        const Steady::time_point now = Steady::now();
        // With a 10 s gap, a report 4 s after the last read began is due in 6 s; after 15 s, or
        // with no earlier read, it is due now.
        _unknownDue = _lastReadStart ? std::max(now, *_lastReadStart + _timing.unknownDeviceGap) : now;
    }
    _wake.notify_all();
}

bool SyncAdmissionRosterReads::readNow()
{
    {
        std::lock_guard lock(_mutex);
        _lastReadStart = Steady::now();
        _unknownDue.reset();
    }
    return readAndRecord();
}

bool SyncAdmissionRosterReads::readAndRecord()
{
    bool adopted = false;
    // An exception counts as a read that adopted nothing. Escaping from the worker thread, it
    // would end the process.
    try {
        adopted = _read && _read();
    } catch (...) {
        adopted = false;
    }
    bool empty = true;
    if (_roster) {
        const auto peers = _roster->current();
        empty = !peers || peers->isEmpty();
    }
    {
        std::lock_guard lock(_mutex);
        // Failed reads count as completed too.
        ++_completed;
        _scheduledDue = Steady::now() + (empty ? _timing.emptyInterval : _timing.interval);
    }
    _wake.notify_all();  // the schedule moved
    // Listeners run from a snapshot and without the lock; one that throws does not keep the others
    // from being told.
    for (const auto& listener : _listeners.snapshot()) {
        try {
            listener(adopted);
        } catch (...) {
        }
    }
    return adopted;
}

void SyncAdmissionRosterReads::run()
{
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        std::optional<Steady::time_point> due;
        const bool asked = _requested;
        if (!asked) {
            due = _unknownDue;
            if (_scheduledDue && (!due || *_scheduledDue < *due))
                due = _scheduledDue;
            // Before the first read there is no schedule, so the worker sleeps until something is
            // asked or reported.
            if (!due) {
                _wake.wait(lock);
                continue;
            }
            if (Steady::now() < *due) {
                _wake.wait_until(lock, *due);
                continue;  // woken early or on time: look again
            }
        }
        // A read is due: a request, an unknown device or the schedule.
        _requested = false;
        // One read serves every reason pending now. The flags are cleared before unlocking so that
        // a request arriving during the read stays set and gets its own.
        _lastReadStart = Steady::now();
        _unknownDue.reset();
        _scheduledDue.reset();
        lock.unlock();
        // An explicit request skips the `allowed` check.
        bool allowed = asked;
        if (!allowed) {
            try {
                allowed = !_allowed || _allowed();
            } catch (...) {
                allowed = false;
            }
        }
        if (allowed) {
            readAndRecord();
        } else {
            // Not now: the schedule looks again after its short interval.
            lock.lock();
            _scheduledDue = Steady::now() + _timing.emptyInterval;
            continue;
        }
        lock.lock();
    }
}

std::uint64_t SyncAdmissionRosterReads::completedReads() const
{
    std::lock_guard lock(_mutex);
    return _completed;
}

int SyncAdmissionRosterReads::addReadListener(std::function<void(bool)> listener)
{
    return _listeners.add(std::move(listener));
}

void SyncAdmissionRosterReads::removeReadListener(int handle) { _listeners.remove(handle); }
