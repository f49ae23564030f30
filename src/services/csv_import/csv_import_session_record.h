#pragma once

#include "services/csv_import/csv_import_phase.h"

#include <QString>
#include <cstdint>

// A staging session as the repository reads it back.
struct CsvImportSessionRecord {
    QString id;
    QString sourceName;
    std::int64_t sourceSize = 0;
    CsvImportPhase state = CsvImportPhase::staging;
    QString mappingJson;
    std::int64_t mappingVersion = 1;
    QString statsJson;
};
