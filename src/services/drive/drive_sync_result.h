#pragma once

#include "runtime/instant.h"

#include <optional>

// What one Drive pull did: files taken up for reading, events of this clinic found in them,
// applied and skipped events, files that failed (kept for a later pull), the cursor it offered
// to save, and the files that went poison (quarantined and passed).
struct DriveSyncResult {
    int scannedFiles = 0;
    int newEvents = 0;
    int appliedEvents = 0;
    int skippedEvents = 0;
    int failedEvents = 0;
    int poisonFiles = 0;
    std::optional<Instant> cursor;
};
