#pragma once

// How a staged row is shown in the review.
enum class CsvPreviewDisposition {
    valid,
    repaired,
    duplicate,  // folded into an earlier row of the same patient in the file
    ambiguous,
    rejected,
};
