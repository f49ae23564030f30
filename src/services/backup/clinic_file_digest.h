#pragma once

#include <QString>
#include <functional>
#include <optional>

// Streamed SHA-256 of files, and the hashing copy the restore makes its copies with: the
// digest of exactly the bytes read (or written), in one pass of 1 MiB chunks, never the whole
// file in memory. The checks around a copy may run beside its flush and beside each other
// (sideBySide): every check still runs to its end before the caller goes on.
class ClinicFileDigest {
public:
    struct Result {
        QString sha256;  // 64 lower-case hex digits
        qint64 bytes = 0;
    };
    // Called after each chunk copied with the running byte count (tests slow or stop a copy
    // there); it may throw, which ends the copy.
    using ChunkObserver = std::function<void(qint64 bytesSoFar)>;

    // StateError "restore_file_read_failed" when the file cannot be read to its end.
    static Result sha256File(const QString& path);
    // Whether a copy waits for its bytes to reach the disk. A scratch copy (one that only this
    // process reads, each read proven by its digest, and that a crash simply discards) is not
    // flushed: nothing durable rests on it.
    enum class Flush { toDisk, scratch };
    // Copies source over destination (created or truncated, mode 0600), hashing while it writes,
    // then fsyncs and closes it. StateError "restore_copy_failed" on a read or write failure (the
    // partial destination stays; the caller owns it), "restore_copy_digest_unavailable" when no
    // digest came out. whileFlushing, when given, runs on the calling thread while the fsync runs
    // on another (a caller's checks of what was written need not wait for the disk); the copy
    // returns only after both ended, the fsync's failure first, then whileFlushing's. A scratch
    // copy is not fsynced: whileFlushing runs once the bytes are written, and the close reports
    // a failed write.
    static Result copyWithSha256(const QString& destination, const QString& source,
                                 const ChunkObserver& observer = {}, const std::function<void()>& whileFlushing = {},
                                 Flush flush = Flush::toDisk);
    // Runs other on a thread of its own and here on the calling thread, and returns once both
    // ended; a failure of here is rethrown first, then one of other.
    static void sideBySide(const std::function<void()>& other, const std::function<void()>& here);
    // Runs check(0) to check(count - 1) on a few threads (the calling one among them) and returns
    // once every started check ended. The failure of the lowest index is rethrown, as a loop in
    // index order would have thrown it: every index below it runs to its end, and indexes above it
    // stop being started (their failures do not count). For checks that change nothing.
    static void forEachInParallel(qsizetype count, const std::function<void(qsizetype)>& check);
    // fsync of a folder, so that renames and links in it are durable; false on failure.
    static bool syncFolder(const QString& folder);
};
