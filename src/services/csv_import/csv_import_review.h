#pragma once

#include "services/csv_import/csv_issue.h"
#include "services/csv_import/csv_preview_row.h"

#include <QList>

// A bounded review of a staged session: its first 100 rows and at most 500 issues (file-level
// issues first).
struct CsvImportReview {
    QList<CsvPreviewRow> rows;
    QList<CsvIssue> issues;
};
