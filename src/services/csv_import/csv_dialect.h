#pragma once

#include "services/csv_import/csv_delimiter.h"
#include "services/csv_import/csv_header_candidate.h"

#include <QList>
#include <QString>

// How a patient CSV is laid out. Record indexes count every logical record of the
// file from 0 (blank records and a "sep=" line included). The parser ignores every
// record before firstRecordIndex and the header record itself.
struct CsvDialect {
    CsvDelimiter delimiter = CsvDelimiter::comma;
    int headerRecordIndex = -1;
    int firstRecordIndex = 0;
    int columnCount = 1;
    bool delimiterNeedsConfirmation = true;
    bool headerNeedsConfirmation = true;
    QString lineEnding = QStringLiteral("None");  // "CRLF", "CR", "LF", "None" or "Mixed"
    QList<CsvHeaderCandidate> headers;
    // The sample's records split into more than 128 cells with some delimiter and no delimiter
    // gave a layout within the limit: the file is wider than the import accepts.
    bool exceedsColumnLimit = false;

    bool operator==(const CsvDialect&) const = default;
};
