/*
 * Reduces a full-seed report to two totals and two flags, refusing any negative count before it is
 * added to its total.
 */
#include "services/drive/drive_baseline_seed_decision.h"

#include "runtime/state_error.h"
#include "services/sync/sync_full_outbox_seed.h"

DriveBaselineSeedDecision DriveBaselineSeedDecision::fromReport(const SyncFullSeedReport& report)
{
    std::int64_t queued = 0;
    std::int64_t unavailable = 0;
    const auto refuseNegative = [](std::int64_t count) {
        if (count < 0)
            throw StateError(QStringLiteral("A full-seed report cannot contain negative counts."));
    };
    for (auto it = report.enqueued.cbegin(); it != report.enqueued.cend(); ++it) {
        refuseNegative(it.value());
        queued += it.value();
    }
    for (auto it = report.unavailable.cbegin(); it != report.unavailable.cend(); ++it) {
        refuseNegative(it.value());
        unavailable += it.value();
    }
    const bool complete = report.isComplete();
    DriveBaselineSeedDecision decision;
    decision.queuedRows = queued;
    decision.unavailableRows = unavailable;
    // At most one flag is set. A complete report with counts 3 and 2 gives queuedRows 5 and
    // completeWithRows; a complete one with 0 gives nothingToSeed. An incomplete report sets
    // neither, however much it queued.
    decision.nothingToSeed = complete && queued == 0;
    decision.completeWithRows = complete && queued > 0;
    return decision;
}
