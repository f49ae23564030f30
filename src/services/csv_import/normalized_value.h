#pragma once

#include "runtime/json_value.h"
#include "services/csv_import/csv_issue.h"

#include <QList>

// One field normaliser's result: valid (the value, no issue); warning (not valid, a
// preserved value, one warning); or blocking (not valid, null, one blocking issue;
// the name check alone keeps its text). The issues carry code, severity and message
// only; the record and destination field are added when the row is assembled.
struct NormalizedValue {
    JsonValue value;  // text, a whole number ("age") or null
    bool isValid = true;
    QList<CsvIssue> issues;
};
