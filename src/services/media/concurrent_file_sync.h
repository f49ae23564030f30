#pragma once

#include <QStringList>
#include <vector>

// Flushes several files or folders to the disk at once. Each entry gets its own fsync, as it
// would one after another, but the calls run side by side on a few short-lived threads, so
// that flushes waiting at the disk at the same moment are served by one cache flush of the
// device instead of one each. Used where a batch of media files reaches the same durable step
// together.
class ConcurrentFileSync {
public:
    static constexpr int kMaximumThreads = 8;

    ConcurrentFileSync() = delete;

    // What becomes of a flushed file's cached pages: kept, or given back to the system once
    // they are on the disk (for copies that nothing reads again unless a rollback needs them,
    // which then reads them from the disk).
    enum class CachedPages { keep, drop };

    // One result per path, in order: true when the entry was opened and flushed. Duplicate
    // paths are flushed once and share their result.
    static std::vector<bool> syncAll(const QStringList& paths, CachedPages pages = CachedPages::keep);
};
