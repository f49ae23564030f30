#pragma once

#include "runtime/json_value.h"
#include "services/csv_import/csv_issue.h"

#include <QList>
#include <algorithm>

// One record's canonical patient fields (keys of the patient CSV field table, in
// mapping order, then a derived "age", then "patient_notes" from unmapped columns)
// and its issues (the record's parse issues first).
struct NormalizedPatientCandidate {
    JsonObject fields;
    QList<CsvIssue> issues;

    bool isBlocking() const
    {
        return std::any_of(issues.cbegin(), issues.cend(),
                           [](const CsvIssue& i) { return i.severity == CsvIssueSeverity::blocking; });
    }
    bool isValid() const { return !isBlocking(); }
};
