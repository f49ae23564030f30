#pragma once

// How a Drive deletion ended.
enum class GoogleDriveDeleteOutcome {
    deletedOrAbsent,
    authorityUnavailable,
    accountMismatch,
    retryableFailure,
    rejected,
};
