#pragma once

#include "services/csv_import/csv_issue_severity.h"

#include <QString>
#include <cstdint>
#include <optional>

// One finding of the CSV import. The record is the parser's zero-based logical
// record index until the coordinator attaches the issue to a staged row; from then on
// it is the one-based source record number. No record means the whole file.
struct CsvIssue {
    QString code;
    CsvIssueSeverity severity = CsvIssueSeverity::warning;
    std::optional<std::int64_t> record;
    std::optional<QString> destinationField;
    QString message;

    bool operator==(const CsvIssue&) const = default;
};
