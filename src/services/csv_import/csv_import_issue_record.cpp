/*
 * Turns a stored issue back into a CsvIssue, giving nothing when its severity name is unknown.
 */
#include "services/csv_import/csv_import_issue_record.h"

std::optional<CsvIssue> CsvImportIssueRecord::toIssue() const
{
    const std::optional<CsvIssueSeverity> parsed = CsvIssueSeverityNames::fromName(severity);
    if (!parsed)
        return std::nullopt;
    return CsvIssue{code, *parsed, sourceRecord, destinationField, message};
}
