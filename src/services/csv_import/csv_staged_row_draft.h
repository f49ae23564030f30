#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// One staged logical record to write: its disposition, normalised fields as JSON text, the hash
// of its cells and (after planning) the matched patient and the reason.
struct CsvStagedRowDraft {
    std::int64_t sourceRecord = 0;
    QString disposition;
    QString canonicalJson;
    QString sourceHash;
    std::optional<std::int64_t> matchedPatientId;
    std::optional<QString> matchReason;
    bool operator==(const CsvStagedRowDraft&) const = default;
};
