#pragma once

#include "services/sync/sync_entity_type.h"

#include <QMap>
#include <cstdint>

// How much of one source the sync state bootstrap read: the candidates it expected, those it
// scanned and the records it emitted, and whether the source was read whole.
enum class SyncBootstrapSourceStatus { complete, partial };

struct SyncBootstrapSourceCoverage {
    std::int64_t expectedCandidateCount = 0;
    std::int64_t scannedCandidateCount = 0;
    std::int64_t emittedRecordCount = 0;
    SyncBootstrapSourceStatus status = SyncBootstrapSourceStatus::complete;
    bool operator==(const SyncBootstrapSourceCoverage&) const = default;
};

using SyncBootstrapSourceCoverageMap = QMap<SyncEntityType::Value, SyncBootstrapSourceCoverage>;
