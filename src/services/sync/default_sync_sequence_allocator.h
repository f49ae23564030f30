#pragma once

#include "services/sync/sync_sequence_allocator.h"

// The sequences of sync_local_sequences and the per-clinic counter of sync_logical_clock:
// sequences run 1, 2, 3 per clinic and device without gaps among committed events.
// SyncReplayJournalException "sync_sequence_invalid", "sync_sequence_exhausted",
// "sync_logical_clock_invalid", "sync_logical_clock_exhausted"; FormatError "clinicId is not
// canonical." / "deviceId is not canonical.".
class DefaultSyncSequenceAllocator final : public SyncSequenceAllocator {
public:
    Allocation next(Database& tx, const QString& clinicId, const QString& deviceId) override;
};
