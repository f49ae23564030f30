#pragma once

#include "services/sync/sync_sequence_allocator.h"

// The sequences of sync_local_sequences and the per-clinic counter of sync_logical_clock:
// sequences run 1, 2, 3 per clinic and device without gaps among committed events.
// SyncReplayJournalException "sync_sequence_invalid", "sync_sequence_exhausted",
// "sync_logical_clock_invalid", "sync_logical_clock_exhausted"; FormatError "clinicId is not
// canonical." / "deviceId is not canonical.".
class DefaultSyncSequenceAllocator final : public SyncSequenceAllocator {
public:
    // The two stored rows as one value: the next sequence to hand out and the last counter.
    struct Rows {
        std::int64_t nextSequence = 1;
        std::int64_t counter = 0;
        bool operator==(const Rows&) const = default;
    };

    // next() is read, step and write in this order; a batch that is the only writer of the rows
    // until it commits reads them once, steps in memory and writes the last state once.
    Allocation next(Database& tx, const QString& clinicId, const QString& deviceId) override;
    static Rows read(Database& tx, const QString& clinicId, const QString& deviceId);
    static Allocation step(Rows& rows);
    static void write(Database& tx, const QString& clinicId, const QString& deviceId, const Rows& rows);
};
