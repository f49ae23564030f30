/*
 * Swaps filing drainers under two locks: _mutex guards the fields for short moments, while _chain
 * lets one binding at a time wait and activate. A binding takes a new generation number, retires
 * what it displaced, waits for those retirements and starts its own drainer only if its number is
 * still the newest. No drainer is retired or waited for while _mutex is held.
 */
#include "services/clinical_resources/clinical_media_filing_drainer_slot.h"

#include <thread>

ClinicalMediaFilingDrainerSlot::ClinicalMediaFilingDrainerSlot(std::function<bool()> lifecycleBound, Runner runner)
    : _lifecycleBound(std::move(lifecycleBound)), _runner(std::move(runner))
{
}

void ClinicalMediaFilingDrainerSlot::retire(const std::shared_ptr<ClinicalMediaFilingIntentDrainer>& drainer)
{
    if (!drainer)
        return;
    std::shared_future<void> done;
    try {
        // Runs without _mutex, so a slow retire cannot block active() or generation(). One that
        // throws leaves nothing to wait for.
        done = drainer->retire();
    } catch (...) {
        return;
    }
    if (done.valid()) {
        std::lock_guard lock(_mutex);
        _retiring.append(done);
    }
}

void ClinicalMediaFilingDrainerSlot::waitForRetirements()
{
    // Futures are swapped out and waited for without _mutex, so retire can add more meanwhile; the
    // loop ends on an empty list. Both calls come from bind under _chain, so no other waiter holds
    // futures that this one cannot see.
    for (;;) {
        QList<std::shared_future<void>> copy;
        {
            std::lock_guard lock(_mutex);
            copy.swap(_retiring);
        }
        if (copy.isEmpty())
            return;
        for (const auto& f : copy) {
            try {
                f.wait();
            } catch (...) {
            }
        }
    }
}

void ClinicalMediaFilingDrainerSlot::bind(std::shared_ptr<ClinicalMediaFilingIntentDrainer> drainer, bool awaitIdle)
{
    std::uint64_t mine;
    std::shared_ptr<ClinicalMediaFilingIntentDrainer> oldActive, oldPending;
    {
        std::lock_guard lock(_mutex);
        // If two overlapping bindings take 5 and 6, the one with 5 finds _generation at 6 and
        // starts nothing.
        mine = ++_generation;
        if (drainer != _active) {
            oldActive = std::move(_active);
            _active = nullptr;
        }
        if (drainer != _pending) {
            oldPending = std::move(_pending);
            _pending = drainer;
        }
    }
    retire(oldActive);
    retire(oldPending);

    // The chained step: bindings run one after another, and a later binding overtakes this one.
    std::lock_guard chain(_chain);
    bool current;
    {
        std::lock_guard lock(_mutex);
        current = _generation == mine;
    }
    if (current)
        waitForRetirements();
    std::shared_ptr<ClinicalMediaFilingIntentDrainer> started;
    {
        std::lock_guard lock(_mutex);
        // _lifecycleBound is called with _mutex held, so it must not call back into this slot.
        if (_generation == mine && _pending && _lifecycleBound && _lifecycleBound()) {
            _active = std::move(_pending);
            _pending = nullptr;
            started = _active;
            // Counts activations, even when no runner was given.
            ++_runs;
        }
    }
    if (started && _runner) {
        auto stillActive = [this, started, mine] {
            std::lock_guard lock(_mutex);
            return _active == started && _generation == mine;
        };
        std::thread([runner = _runner, started, stillActive] {
            try {
                runner(started, stillActive);
            } catch (...) {
            }
        }).detach();
    }
    if (awaitIdle)
        waitForRetirements();
}

std::shared_ptr<ClinicalMediaFilingIntentDrainer> ClinicalMediaFilingDrainerSlot::active() const
{
    std::lock_guard lock(_mutex);
    return _active;
}

std::uint64_t ClinicalMediaFilingDrainerSlot::generation() const
{
    std::lock_guard lock(_mutex);
    return _generation;
}

int ClinicalMediaFilingDrainerSlot::runsStarted() const
{
    std::lock_guard lock(_mutex);
    return _runs;
}
