#pragma once

#include <cstdint>

struct SyncFullSeedReport;

// What a manual sync makes of the full outbox seed it ran for the clinic's baseline: the rows
// queued and the records left unavailable (each summed over the report's kinds), whether there
// was nothing to seed (complete, none queued: the baseline is up already) and whether a complete
// baseline was queued (complete, some queued: it counts as seeded once they are all uploaded).
struct DriveBaselineSeedDecision {
    std::int64_t queuedRows = 0;
    std::int64_t unavailableRows = 0;
    bool nothingToSeed = false;
    bool completeWithRows = false;

    // StateError "A full-seed report cannot contain negative counts." when any count is negative.
    static DriveBaselineSeedDecision fromReport(const SyncFullSeedReport& report);
};
