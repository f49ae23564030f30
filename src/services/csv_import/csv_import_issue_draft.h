#pragma once

#include "services/csv_import/csv_issue.h"

#include <QString>
#include <cstdint>
#include <optional>

// An issue in the form in which the staging store writes it: the severity as its
// name and the record as the one-based source record number.
struct CsvImportIssueDraft {
    QString code;
    QString severity;
    QString message;
    std::optional<std::int64_t> sourceRecord;
    std::optional<QString> destinationField;

    static CsvImportIssueDraft fromIssue(const CsvIssue& issue);
    // The draft as it is stored: code, severity and message trimmed, a blank
    // destination field dropped. Throws ArgumentError naming the offending field
    // ("code", "severity", "message", "sourceRecord") when a storage rule is broken:
    // blank code, unknown severity, blank message, a message over 500 characters or
    // holding a line break, a source record below 1.
    CsvImportIssueDraft validatedForStorage() const;

    bool operator==(const CsvImportIssueDraft&) const = default;
};
