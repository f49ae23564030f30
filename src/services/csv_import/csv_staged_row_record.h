#pragma once

#include "services/csv_import/csv_staged_row_draft.h"

class SqlRow;

// A staged row read back from csv_import_rows.
struct CsvStagedRowRecord : CsvStagedRowDraft {
    // TypeError-like StateError "csv_staged_row_unreadable" when a column is missing or mistyped.
    static CsvStagedRowRecord fromDatabase(const SqlRow& row);
};
