#pragma once

#include "services/csv_import/csv_issue.h"

#include <QList>
#include <QStringList>
#include <cstdint>

// One data record from the parser: exactly the dialect's column count of cells and
// the repairs made to it. The index counts every logical record of the file from 0.
struct CsvLogicalRecord {
    std::int64_t recordIndex = 0;
    QStringList cells;
    QList<CsvIssue> issues;

    bool operator==(const CsvLogicalRecord&) const = default;
};
