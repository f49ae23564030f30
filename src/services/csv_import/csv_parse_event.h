#pragma once

#include "services/csv_import/csv_issue.h"
#include "services/csv_import/csv_logical_record.h"

#include <QStringList>
#include <cstdint>
#include <variant>

// The parser's events. A repair event comes just before the record event of the
// record it concerns; an ambiguous record holds every cell of a record wider than the
// confirmed layout; an issue event reports a dropped record or the end of parsing.
struct CsvRecordEvent {
    CsvLogicalRecord record;
    bool operator==(const CsvRecordEvent&) const = default;
};

struct CsvRepairEvent {
    CsvIssue issue;
    bool operator==(const CsvRepairEvent&) const = default;
};

struct CsvAmbiguousRecordEvent {
    std::int64_t recordIndex = 0;
    QStringList cells;
    CsvIssue issue;
    bool operator==(const CsvAmbiguousRecordEvent&) const = default;
};

struct CsvIssueEvent {
    CsvIssue issue;
    bool operator==(const CsvIssueEvent&) const = default;
};

using CsvParseEvent = std::variant<CsvRecordEvent, CsvRepairEvent, CsvAmbiguousRecordEvent, CsvIssueEvent>;
