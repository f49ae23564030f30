/*
 * Checks which Drive files a bootstrap chooses to download, and in what order, from a plain list
 * of descriptors. Small builders make tail segments and snapshot parts with times in seconds from
 * one fixed instant, and ids() reduces a selection to its file ids. The tests cover the choice of
 * generation and tail, what makes a generation complete, and how ties are settled.
 */
#include "services/sync_bootstrap/drive_bootstrap_selection.h"

#include <gtest/gtest.h>

namespace {

Instant at(int seconds)
{
    return Instant::fromUtc(2026, 1, 1).plusSeconds(seconds);
}

DriveSegmentDescriptor segment(const char* id, int seconds)
{
    DriveSegmentDescriptor d;
    d.fileId = QString::fromLatin1(id);
    d.timestamp = at(seconds);
    return d;
}

// Takes two times: seconds is the file's own timestamp, covers is the point up to which the
// snapshot holds the data.
DriveSegmentDescriptor part(const char* id, int seconds, const char* generation, int index, int count, int covers)
{
    DriveSegmentDescriptor d = segment(id, seconds);
    d.snapshotGeneration = QString::fromLatin1(generation);
    d.partIndex = index;
    d.partCount = count;
    d.coversThrough = at(covers);
    return d;
}

QStringList ids(const DriveBootstrapSelection& s)
{
    QStringList out;
    for (const DriveSegmentDescriptor& d : s.downloads)
        out.append(d.fileId);
    return out;
}

}  // namespace

TEST(DriveBootstrapSelection, ReadsTheNewestCompleteGenerationThenTheLaterSegments)
{
    // The parts of "g" are listed out of index order on purpose, so the result cannot simply
    // follow the input.
    const QList<DriveSegmentDescriptor> files{
        segment("s1", 10),  segment("s2", 20), segment("s3", 50), segment("s4", 60),
        part("p2", 52, "g", 2, 3, 50), part("p0", 51, "g", 0, 3, 50), part("p1", 51, "g", 1, 3, 50),
        // An older complete generation and an incomplete newer one are never read.
        part("o0", 30, "old", 0, 1, 25), part("n0", 70, "new", 0, 2, 65),
    };
    // "new" covers up to 65 but has one part of two, and "old" is complete but covers only up to
    // 25, so "g" at 50 wins.
    const DriveBootstrapSelection s = selectDriveBootstrapDownloads(std::nullopt, files);
    EXPECT_EQ(s.mode, QStringLiteral("snapshot_and_tail"));
    // Parts in index order, then the segments strictly after covers-through (s3 at 50 is not).
    EXPECT_EQ(ids(s), (QStringList{"p0", "p1", "p2", "s4"}));
    // Nine files are listed and four are downloaded; the five left are s1, s2, s3, o0 and n0.
    EXPECT_EQ(s.coveredCount, 5);

    // A cursor at covers-through makes the snapshot stale: segments strictly after the cursor.
    const DriveBootstrapSelection stale = selectDriveBootstrapDownloads(at(50), files);
    EXPECT_EQ(stale.mode, QStringLiteral("snapshot_stale"));
    EXPECT_EQ(ids(stale), (QStringList{"s4"}));
    // A cursor before it still takes the snapshot, and the tail ignores the cursor.
    EXPECT_EQ(ids(selectDriveBootstrapDownloads(at(15), files)), (QStringList{"p0", "p1", "p2", "s4"}));

    const DriveBootstrapSelection empty = selectDriveBootstrapDownloads(std::nullopt, {});
    EXPECT_EQ(empty.mode, QStringLiteral("no_snapshot"));
    EXPECT_TRUE(empty.downloads.isEmpty());
    EXPECT_EQ(empty.coveredCount, 0);
}

TEST(DriveBootstrapSelection, IncompleteGenerationsAreIgnored)
{
    struct Case {
        const char* what;
        QList<DriveSegmentDescriptor> parts;
        bool complete;
    };
    // A generation needs each index from 0 to count - 1, with its parts agreeing on count and
    // covers-through. A repeated index does no harm once all are there.
    const QList<Case> cases{
        {"indices 0, 1, 1", {part("a", 1, "g", 0, 3, 5), part("b", 2, "g", 1, 3, 5), part("c", 3, "g", 1, 3, 5)}, false},
        {"0, 1, 2, 2", {part("a", 1, "g", 0, 3, 5), part("b", 2, "g", 1, 3, 5), part("c", 3, "g", 2, 3, 5),
                        part("d", 4, "g", 2, 3, 5)}, true},
        {"covers disagree", {part("a", 1, "g", 0, 2, 5), part("b", 2, "g", 1, 2, 6)}, false},
        {"count disagrees", {part("a", 1, "g", 0, 2, 5), part("b", 2, "g", 1, 3, 5), part("c", 3, "g", 2, 3, 5)}, false},
        {"index = count", {part("a", 1, "g", 0, 2, 5), part("b", 2, "g", 2, 2, 5)}, false},
        {"parts 0 and 2 of 3", {part("a", 1, "g", 0, 3, 5), part("c", 3, "g", 2, 3, 5)}, false},
    };
    for (const Case& c : cases) {
        QList<DriveSegmentDescriptor> files = c.parts;
        // At 9 this segment is later than every covers-through in the table (5 or 6), so it is
        // read with or without a snapshot.
        files.append(segment("s", 9));
        const DriveBootstrapSelection s = selectDriveBootstrapDownloads(std::nullopt, files);
        EXPECT_EQ(s.mode, c.complete ? QStringLiteral("snapshot_and_tail") : QStringLiteral("no_snapshot")) << c.what;
        // Only the "0, 1, 2, 2" case gets here. Part 2 exists as c at 3 and d at 4, and d is
        // taken.
        if (c.complete)
            EXPECT_EQ(ids(s), (QStringList{"a", "b", "d", "s"})) << "the later-sorted part 2 is read";
        else
            EXPECT_EQ(ids(s), (QStringList{"s"})) << c.what;
    }
}

TEST(DriveBootstrapSelection, EqualCoversThroughKeepsTheGenerationThatSortsFirst)
{
    // All four cover up to 4. "x" has the earliest timestamp, 3, and wins although "y" is listed
    // before it.
    const QList<DriveSegmentDescriptor> files{part("y", 5, "late", 0, 1, 4), part("x", 3, "early", 0, 1, 4),
                                              part("b", 7, "tie", 0, 1, 4), part("a", 7, "tie2", 0, 1, 4)};
    EXPECT_EQ(ids(selectDriveBootstrapDownloads(std::nullopt, files)), (QStringList{"x"}));
    // With equal times the file id decides: "a" wins although "b" is listed first and its
    // generation name sorts lower.
    const QList<DriveSegmentDescriptor> sameTime{part("b", 7, "g1", 0, 1, 4), part("a", 7, "g2", 0, 1, 4)};
    EXPECT_EQ(ids(selectDriveBootstrapDownloads(std::nullopt, sameTime)), (QStringList{"a"})) << "smaller file id first";
}
