/*
 * Picks the Drive files to download by sorting them, splitting plain segments from snapshot parts,
 * and choosing the complete generation that covers furthest. The cursor then decides whether that
 * snapshot is worth reading, and the plain segments after the chosen point follow it.
 */
#include "services/sync_bootstrap/drive_bootstrap_selection.h"

#include <QHash>
#include <QMap>
#include <algorithm>

namespace {

struct CompleteGeneration {
    QList<DriveSegmentDescriptor> parts;
    Instant coversThrough;
};

std::optional<CompleteGeneration> completeGeneration(const QList<DriveSegmentDescriptor>& group)
{
    if (group.isEmpty())
        return std::nullopt;
    // The optionals can be read without a check because groups hold only descriptors that passed
    // isSnapshotPart.
    const int count = *group.first().partCount;
    const Instant covers = *group.first().coversThrough;
    if (count < 1 || group.size() < count)
        return std::nullopt;
    QMap<int, DriveSegmentDescriptor> byIndex;
    for (const DriveSegmentDescriptor& part : group) {
        if (*part.partCount != count || *part.coversThrough != covers || *part.partIndex < 0 || *part.partIndex >= count)
            return std::nullopt;
        byIndex.insert(*part.partIndex, part);  // the part that sorts last wins
    }
    // Repeated indexes can hide a gap: with a count of 3, the parts 0, 1, 1 pass the size test
    // above but leave two entries here.
    if (byIndex.size() != count)
        return std::nullopt;
    return CompleteGeneration{byIndex.values(), covers};
}

QList<DriveSegmentDescriptor> after(const QList<DriveSegmentDescriptor>& plain, const std::optional<Instant>& instant)
{
    QList<DriveSegmentDescriptor> out;
    for (const DriveSegmentDescriptor& d : plain)
        if (!instant || d.timestamp > *instant)
            out.append(d);
    return out;
}

}  // namespace

DriveBootstrapSelection selectDriveBootstrapDownloads(const std::optional<Instant>& cursor,
                                                      const QList<DriveSegmentDescriptor>& descriptors)
{
    QList<DriveSegmentDescriptor> sorted = descriptors;
    // The file id breaks timestamp ties, so the result does not depend on the listing order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const DriveSegmentDescriptor& a, const DriveSegmentDescriptor& b) {
        if (a.timestamp != b.timestamp)
            return a.timestamp < b.timestamp;
        return a.fileId < b.fileId;
    });
    QList<DriveSegmentDescriptor> plain;
    QStringList order;
    QHash<QString, QList<DriveSegmentDescriptor>> groups;
    for (const DriveSegmentDescriptor& d : sorted) {
        if (!d.isSnapshotPart()) {
            plain.append(d);
            continue;
        }
        if (!groups.contains(*d.snapshotGeneration))
            order.append(*d.snapshotGeneration);
        groups[*d.snapshotGeneration].append(d);
    }
    std::optional<CompleteGeneration> best;
    for (const QString& key : order) {
        std::optional<CompleteGeneration> complete = completeGeneration(groups.value(key));
        // When two generations cover equally far, the one whose first part sorts earlier stays.
        if (complete && (!best || complete->coversThrough > best->coversThrough))
            best = std::move(complete);
    }

    DriveBootstrapSelection selection;
    if (!best) {
        selection.downloads = after(plain, cursor);
        // Without a cursor this downloads all plain segments.
        selection.mode = QStringLiteral("no_snapshot");
    } else if (cursor && !(best->coversThrough > *cursor)) {
        selection.downloads = after(plain, cursor);
        selection.mode = QStringLiteral("snapshot_stale");
    } else {
        // The tail starts at the snapshot's coverage, not at the cursor: with cursor 5 and
        // coverage 10, a plain segment at 7 is skipped and one at 12 is read.
        selection.downloads = best->parts + after(plain, best->coversThrough);
        selection.mode = QStringLiteral("snapshot_and_tail");
    }
    // Counts everything left out, including the parts of generations that were not chosen.
    selection.coveredCount = int(descriptors.size() - selection.downloads.size());
    return selection;
}
