#pragma once

#include "services/clinical_resources/clinical_media_filing_intent_drainer.h"

#include <QList>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

// The database's one slot for a filing-intent drainer: the active and the pending drainer, a
// binding generation, the retires still running and the serial binding chain. Every binding in
// this program binds none (before the sync lifecycle is reconfigured, before a restore releases
// the database, when the dental module authority is cleared), so the slot's work is to retire
// whatever was bound and to start nothing.
class ClinicalMediaFilingDrainerSlot {
public:
    // The post-bootstrap run of a newly active drainer: given the drainer and whether it is
    // still the active one at this binding generation, waits for the bound lifecycle's
    // completion and runs it once. Runs on a thread of its own; every failure is swallowed.
    using Runner = std::function<void(std::shared_ptr<ClinicalMediaFilingIntentDrainer> drainer,
                                      std::function<bool()> stillActive)>;

    explicit ClinicalMediaFilingDrainerSlot(std::function<bool()> lifecycleBound, Runner runner = {});

    // Binds a drainer or none; returns once the binding step has run (and, with awaitIdle, once
    // every retiring drainer has finished).
    void bind(std::shared_ptr<ClinicalMediaFilingIntentDrainer> drainer, bool awaitIdle = false);

    std::shared_ptr<ClinicalMediaFilingIntentDrainer> active() const;
    std::uint64_t generation() const;
    int runsStarted() const;

private:
    void retire(const std::shared_ptr<ClinicalMediaFilingIntentDrainer>& drainer);
    void waitForRetirements();

    std::function<bool()> _lifecycleBound;
    Runner _runner;
    std::mutex _chain;  // the serial binding chain
    mutable std::mutex _mutex;
    std::shared_ptr<ClinicalMediaFilingIntentDrainer> _active;
    std::shared_ptr<ClinicalMediaFilingIntentDrainer> _pending;
    std::uint64_t _generation = 0;
    QList<std::shared_future<void>> _retiring;
    int _runs = 0;
};
