#pragma once

// How a staged row is shown in the review.
enum class CsvPreviewDisposition {
    valid,
    repaired,
    ambiguous,
    rejected,
};
