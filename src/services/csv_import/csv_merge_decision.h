#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <cstdint>
#include <optional>

enum class CsvMergeDisposition { insert, update, ambiguous, reject };
enum class PatientMatchReason { patientNumber, phoneAndName };

// A stored patient a row resolved to: its row id, why, and a copy of the whole stored row.
struct PatientMatch {
    std::int64_t id = 0;
    PatientMatchReason reason = PatientMatchReason::patientNumber;
    JsonObject existing;
};

// What the planner decided for one row or group.
struct CsvMergeDecision {
    CsvMergeDisposition disposition = CsvMergeDisposition::reject;
    JsonObject fields;
    std::optional<PatientMatch> match;

    static QString name(CsvMergeDisposition d);
    static QString name(PatientMatchReason r);
};
