/*
 * One worker thread sleeps until the earliest armed slot is due and runs its callback. arm() and
 * cancel() change the slots under _mutex and then notify, so run() picks the earliest slot afresh
 * after each wake-up. A slow callback delays the other slots.
 */
#include "services/drive/thread_drive_sync_timers.h"

ThreadDriveSyncTimers::ThreadDriveSyncTimers() : _worker([this] { run(); }) {}

ThreadDriveSyncTimers::~ThreadDriveSyncTimers()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        for (auto& slot : _slots)
            slot.reset();
    }
    _changed.notify_all();
    // Released from inside one of its own callbacks: the worker ends by itself.
    if (std::this_thread::get_id() == _worker.get_id())
        _worker.detach();
    else
        _worker.join();
}

void ThreadDriveSyncTimers::arm(Slot slot, std::chrono::milliseconds delay, std::function<void()> fire, bool periodic)
{
    {
        std::lock_guard lock(_mutex);
        if (_stopping)
            return;
        Entry entry;
        entry.due = std::chrono::steady_clock::now() + delay;
        entry.period = periodic ? delay : std::chrono::milliseconds(0);
        entry.fire = std::move(fire);
        entry.serial = ++_serial;
        _slots[std::size_t(slot)] = std::move(entry);
    }
    _changed.notify_all();
}

// Removes only a firing not yet picked: a callback that run() has already copied still runs.
void ThreadDriveSyncTimers::cancel(Slot slot)
{
    {
        std::lock_guard lock(_mutex);
        _slots[std::size_t(slot)].reset();
    }
    _changed.notify_all();
}

void ThreadDriveSyncTimers::run()
{
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        std::optional<std::size_t> next;
        for (std::size_t i = 0; i < _slots.size(); ++i)
            if (_slots[i] && (!next || _slots[i]->due < _slots[*next]->due))
                next = i;
        if (!next) {
            _changed.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < _slots[*next]->due) {
            _changed.wait_until(lock, _slots[*next]->due);
            continue;
        }
        Entry& entry = *_slots[*next];
        // Copied because, once the lock is released, the slot may be reset or armed anew, even by
        // this callback.
        std::function<void()> fire = entry.fire;
        const std::uint64_t serial = entry.serial;
        // The next firing counts from now, not from the old deadline: a 1000 ms timer due at 5000
        // but picked at 5300 is next due at 6300, so missed periods do not pile up.
        if (entry.period.count() > 0)
            entry.due = std::chrono::steady_clock::now() + entry.period;
        else
            _slots[*next].reset();
        (void)serial;
        lock.unlock();
        try {
            fire();
        } catch (...) {
            // A timer's work reports its own failures.
        }
        lock.lock();
    }
}
