#pragma once

#include "services/sync_bootstrap/drive_segment_descriptor.h"

#include <QList>
#include <QString>
#include <optional>

// Which of the clinic's Drive sync files a pull reads, and in which order: the newest complete
// snapshot generation (every part 0..count-1 present, agreeing on count and covers-through),
// when it covers beyond the cursor, followed by the plain segments after it; otherwise the plain
// segments after the cursor. Parts of every other generation are never read. Pure.
struct DriveBootstrapSelection {
    QList<DriveSegmentDescriptor> downloads;
    QString mode;  // "no_snapshot", "snapshot_stale" or "snapshot_and_tail"
    int coveredCount = 0;
};

DriveBootstrapSelection selectDriveBootstrapDownloads(const std::optional<Instant>& cursor,
                                                      const QList<DriveSegmentDescriptor>& descriptors);
