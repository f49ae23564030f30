#pragma once

#include "runtime/json_value.h"
#include "services/csv_import/csv_issue.h"
#include "services/csv_import/csv_preview_disposition.h"

#include <QList>
#include <cstdint>

// One staged row as the review shows it.
struct CsvPreviewRow {
    std::int64_t sourceRecord = 0;
    CsvPreviewDisposition disposition = CsvPreviewDisposition::valid;
    JsonObject values;
    QList<CsvIssue> issues;
};
