/*
 * Holds the outcome of the first look at a file as plain data and passes it on in two ways. The
 * layout can be extracted as a CsvDialect for code that needs only that, and a copy can be made
 * with new confirmation flags. Neither alters the analysis it is called on.
 */
#pragma once

#include "services/csv_import/csv_delimiter.h"
#include "services/csv_import/csv_dialect.h"
#include "services/csv_import/csv_encoding_kind.h"
#include "services/csv_import/csv_header_candidate.h"
#include "services/csv_import/csv_import_phase.h"
#include "services/csv_import/csv_issue.h"
#include "services/csv_import/csv_mapping_proposal.h"

#include <QList>
#include <QString>
#include <cstdint>

// The bounded first look at a file: its encoding, layout, proposed mapping and the sample's
// issues, with what the user still has to confirm. The sample rows are not kept.
struct CsvAnalysis {
    QString sourceName;
    std::int64_t sourceSize = 0;
    CsvImportPhase phase = CsvImportPhase::awaitingMapping;
    CsvEncodingKind encoding = CsvEncodingKind::utf8;
    CsvDelimiter delimiter = CsvDelimiter::comma;
    // -1 stands for no header record, since real record indexes count from 0.
    int headerRecordIndex = -1;
    int firstRecordIndex = 0;
    int columnCount = 0;
    bool encodingNeedsConfirmation = false;
    bool delimiterNeedsConfirmation = false;
    bool headerNeedsConfirmation = false;
    QString lineEnding;
    QList<CsvHeaderCandidate> headers;
    QList<CsvMappingProposal> proposals;
    QList<CsvIssue> issues;

    // The encoding and its flag have no place in a CsvDialect and stay behind; a CsvDialect field
    // not assigned here keeps that type's default.
    CsvDialect dialect() const
    {
        CsvDialect d;
        d.delimiter = delimiter;
        d.headerRecordIndex = headerRecordIndex;
        d.firstRecordIndex = firstRecordIndex;
        d.columnCount = columnCount;
        d.delimiterNeedsConfirmation = delimiterNeedsConfirmation;
        d.headerNeedsConfirmation = headerNeedsConfirmation;
        d.lineEnding = lineEnding;
        d.headers = headers;
        return d;
    }
    // Replaces all three flags at once, so a caller passes the current value of a flag it wants to
    // keep. The phase goes back to awaitingMapping whatever it was.
    CsvAnalysis copyWith(bool encodingFlag, bool delimiterFlag, bool headerFlag) const
    {
        CsvAnalysis a = *this;
        a.encodingNeedsConfirmation = encodingFlag;
        a.delimiterNeedsConfirmation = delimiterFlag;
        a.headerNeedsConfirmation = headerFlag;
        a.phase = CsvImportPhase::awaitingMapping;
        return a;
    }
};
