#pragma once

#include <cstdint>

// The counts of a planned import (also read back from the session's statistics).
struct CsvImportPlan {
    std::int64_t newPatients = 0;
    std::int64_t matchedPatients = 0;
    std::int64_t updatedPatients = 0;
    std::int64_t repairedRows = 0;
    std::int64_t ambiguousRows = 0;
    std::int64_t rejectedRows = 0;
    std::int64_t ignoredColumns = 0;
    std::int64_t generatedPatientNumbers = 0;
    // Rows folded into an earlier row of the same patient in the file ("merged_duplicate"). With
    // the new, matched, ambiguous and rejected rows they account for every row of the file.
    std::int64_t mergedDuplicateRows = 0;
    bool operator==(const CsvImportPlan&) const = default;
};
