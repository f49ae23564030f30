#pragma once

#include "services/csv_import/csv_import_phase.h"

#include <QString>
#include <cstdint>

// One staging progress report.
struct CsvImportProgress {
    QString sessionId;
    CsvImportPhase phase = CsvImportPhase::staging;
    std::int64_t bytesRead = 0;
    std::int64_t totalBytes = 0;
    std::int64_t rowsChecked = 0;
    std::int64_t acceptedRows = 0;
    std::int64_t reviewRows = 0;
    QString message;

    // 0 to 1 for a progress bar: 0 without a known size, never above 1.
    double fraction() const;
};
