#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

// What one Drive snapshot publication did: its status ("published", "empty", "incomplete",
// "interrupted"), the generation id (when published), the parts sealed and uploaded, and the
// latest creation time the generation covers (when published).
struct DriveSnapshotPublishResult {
    QString status;  // "published", "empty", "incomplete", "interrupted"
    QString generation;
    int parts = 0;
    int uploadedParts = 0;
    std::optional<Instant> coveredThrough;
};
