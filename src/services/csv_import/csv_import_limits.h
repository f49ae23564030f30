#pragma once

#include <cstdint>

// The fixed bounds of a patient CSV import. None of them is configurable: the
// decoder, the parser and the staging request all check the same numbers.
struct CsvImportLimits {
    static constexpr std::int64_t maxSourceBytes = 26'214'400;  // 25 MiB
    static constexpr int probeBytes = 65'536;
    static constexpr int analysisSampleCharacters = 524'288;
    static constexpr int analysisSampleLineBreaks = 225;
    static constexpr int sampleRowsForProposals = 200;
    static constexpr int maxColumns = 128;
    static constexpr std::int64_t maxFieldUtf8Bytes = 1'048'576;  // 1 MiB
    static constexpr int maxLinesPerRecord = 100;
    static constexpr std::int64_t maxDataRows = 100'000;
    static constexpr int stagingBatchSize = 250;
    static constexpr int progressEveryRecords = 10;
    static constexpr int reviewRows = 100;
    static constexpr int reviewIssues = 500;
    static constexpr int issueQueryDefault = 500;
    static constexpr int issueQueryMax = 1000;
    static constexpr int issueMessageMaxLength = 500;
    static constexpr std::int64_t staleSessionSeconds = 86'400;
    // The parser looks at its cancellation token at least this often (code units).
    static constexpr int parserCheckEveryUnits = 32'768;
};
