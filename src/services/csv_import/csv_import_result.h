/*
 * Carries an import's counts, duration, phase and warnings as one value with no link back to the
 * session beyond its id.
 */
#pragma once

#include "services/csv_import/csv_import_phase.h"
#include "services/csv_import/csv_issue.h"

#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>

// The outcome of a committed import.
struct CsvImportResult {
    QString sessionId;
    std::int64_t inserted = 0;
    std::int64_t matched = 0;
    std::int64_t updated = 0;
    std::int64_t repaired = 0;
    std::int64_t ambiguous = 0;
    std::int64_t rejected = 0;
    std::int64_t ignoredColumns = 0;
    std::int64_t generatedPatientNumbers = 0;
    std::chrono::microseconds duration{0};
    CsvImportPhase phase = CsvImportPhase::complete;
    QList<CsvIssue> warnings;

    // Works on a copy, so this result and its counts stay unchanged; the replacement list takes
    // the place of the old warnings instead of being appended.
    CsvImportResult copyWithWarnings(const QList<CsvIssue>& replacement) const
    {
        CsvImportResult r = *this;
        r.phase = CsvImportPhase::complete;
        r.warnings = replacement;
        return r;
    }
};
