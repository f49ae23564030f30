/*
 * Checks how the two count maps of a seed report become one decision: queued counts are summed,
 * and unavailable counts rule out both verdicts. One test runs a table of valid reports through
 * fromReport; the other expects a StateError for negative counts.
 */
#include "services/drive/drive_baseline_seed_decision.h"

#include "runtime/state_error.h"
#include "services/sync/sync_full_outbox_seed.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

TEST(DriveBaselineSeedDecision, SumsTheQueuedRowsAndJudgesOnlyACompleteReport)
{
    struct Case {
        const char* name;
        QMap<QString, std::int64_t> enqueued;
        QMap<QString, std::int64_t> unavailable;
        std::int64_t queued;
        // Both verdicts are false once a row is unavailable: 3 queued with 1 unavailable still
        // gives queuedRows 3.
        bool nothingToSeed;
        bool completeWithRows;
    };
    // The first case holds an explicit zero, so a key merely present in unavailable must not count
    // as missing.
    const Case cases[] = {
        {"nothing queued, nothing missing", {}, {{QStringLiteral("exactEnvelopeUnavailable"), 0}}, 0, true, false},
        {"rows of two kinds", {{QStringLiteral("patient"), 3}, {QStringLiteral("bill"), 2}}, {}, 5, false, true},
        {"rows queued but some unavailable", {{QStringLiteral("patient"), 3}},
         {{QStringLiteral("exactEnvelopeUnavailable"), 1}}, 3, false, false},
        {"nothing queued and some unavailable", {}, {{QStringLiteral("exactEnvelopeUnavailable"), 2}}, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFullSeedReport report;
        report.enqueued = c.enqueued;
        report.unavailable = c.unavailable;
        const DriveBaselineSeedDecision decision = DriveBaselineSeedDecision::fromReport(report);
        EXPECT_EQ(decision.queuedRows, c.queued);
        EXPECT_EQ(decision.nothingToSeed, c.nothingToSeed);
        EXPECT_EQ(decision.completeWithRows, c.completeWithRows);
    }
}

TEST(DriveBaselineSeedDecision, AnyNegativeCountIsRefusedEvenWhenTheSumIsNot)
{
    SyncFullSeedReport queued;
    // These add up to 5 - 1 = 4, so a check on the total alone would accept them.
    queued.enqueued = {{QStringLiteral("patient"), 5}, {QStringLiteral("bill"), -1}};
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)DriveBaselineSeedDecision::fromReport(queued); }),
              QStringLiteral("A full-seed report cannot contain negative counts."));
    SyncFullSeedReport unavailable;
    // enqueued stays empty here, so the refusal must come from unavailable, whose sum is 2 - 1 =
    // 1.
    unavailable.unavailable = {{QStringLiteral("exactEnvelopeUnavailable"), 2}, {QStringLiteral("other"), -1}};
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)DriveBaselineSeedDecision::fromReport(unavailable); }),
              QStringLiteral("A full-seed report cannot contain negative counts."));
}
