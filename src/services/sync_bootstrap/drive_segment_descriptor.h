#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

// One sync file of the clinic's Drive folder as the bootstrap selection sees it: its id and
// timestamp and, for a part of a snapshot generation, the generation, the part's index, the
// generation's part count and the instant it covers through. A snapshot part needs all four;
// anything else is a plain segment.
struct DriveSegmentDescriptor {
    QString fileId;
    Instant timestamp;
    std::optional<QString> snapshotGeneration;
    std::optional<int> partIndex;
    std::optional<int> partCount;
    std::optional<Instant> coversThrough;

    bool isSnapshotPart() const
    {
        return snapshotGeneration && !snapshotGeneration->isEmpty() && partIndex && partCount && coversThrough;
    }
};
