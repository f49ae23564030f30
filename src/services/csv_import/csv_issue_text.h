#pragma once

#include "services/csv_import/csv_issue.h"

#include <QString>
#include <cstdint>
#include <optional>

// The fixed code, severity and message of one kind of CSV finding. The parser and
// the normalizer keep their kinds as constants of this type beside the code that
// reports them, and make each issue from one.
struct CsvIssueText {
    const char* code;
    CsvIssueSeverity severity;
    const char* message;

    // An issue of this kind for the given record (none: the whole file or a value
    // the caller stamps later), with no destination field yet.
    CsvIssue issue(std::optional<std::int64_t> record = std::nullopt) const
    {
        return CsvIssue{QString::fromLatin1(code), severity, record, std::nullopt, QString::fromLatin1(message)};
    }
};
