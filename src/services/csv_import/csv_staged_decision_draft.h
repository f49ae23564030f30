#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// The planner's decision for one staged row.
struct CsvStagedDecisionDraft {
    std::int64_t sourceRecord = 0;
    QString disposition;
    QString canonicalJson;
    std::optional<std::int64_t> matchedPatientId;
    std::optional<QString> matchReason;
};
