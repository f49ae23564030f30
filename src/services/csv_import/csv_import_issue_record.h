#pragma once

#include "services/csv_import/csv_import_issue_draft.h"

#include <optional>

// An issue read back from the staging store; the severity is still its stored name.
struct CsvImportIssueRecord : CsvImportIssueDraft {
    // The finding as the review shows it; nothing when the stored severity is not one
    // of the three names (such a row cannot be read back as an issue).
    std::optional<CsvIssue> toIssue() const;
};
