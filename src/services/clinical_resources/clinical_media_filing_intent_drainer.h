#pragma once

#include <future>

// What a drain of the filing intents reports: five counts. This build files nothing, so the
// only summary it uses has all five at zero.
struct ClinicalMediaDrainSummary {
    int examined = 0;
    int filed = 0;
    int deferred = 0;
    int conflicted = 0;
    int failed = 0;
    bool operator==(const ClinicalMediaDrainSummary&) const = default;
};

// The drainer that would file pending intents. No drainer is built in this program; one that
// is added plugs into the database's drainer slot (ClinicalMediaFilingDrainerSlot) with these
// two calls. runOnce shares a run in flight and gives the zero summary once retired; retire
// completes when no run is in flight.
class ClinicalMediaFilingIntentDrainer {
public:
    virtual ~ClinicalMediaFilingIntentDrainer() = default;
    virtual ClinicalMediaDrainSummary runOnce() = 0;
    virtual std::shared_future<void> retire() = 0;
};
