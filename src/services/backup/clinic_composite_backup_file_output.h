#pragma once

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>

// Writes a file that must never replace anything (a full backup archive): the bytes go to
// "container" in a new hidden folder ".halvyra-backup-<random>" beside the destination;
// commit flushes it (fsync), then gives it the destination's name with link(2), which
// refuses an existing name, and flushes the destination's folder. Where the volume has no
// hard links (FAT, exFAT) the file is moved with renameat2(RENAME_NOREPLACE), and where
// that is missing too it is copied into a destination created with O_EXCL; neither ever
// replaces. An existing destination fails with "backup_publication_failed" and keeps its
// bytes. One output per file, used from one thread; every output ends with a successful
// commit or with abort (the destructor aborts). While the bytes are written the kernel is
// asked to start writing back each finished stretch of 8 MiB (sync_file_range, without
// waiting), so the flush at commit finds little left to do; the fsync stays the one proof.
// A commit with Flush::deferred (one of many files that reach one durable step together)
// starts the write-back of what is left and publishes the name without waiting for the disk;
// the caller flushes the published file and its folder before anything is made to rest on it.
// With Writes::direct (one large file written once and not read back soon, as an archive) the
// bytes bypass the page cache where the volume takes it (O_DIRECT): they are gathered into
// aligned blocks of 4 MiB, written in order on a lane while the next ones fill (eight at most
// in memory), so the writing costs the caller one copy instead of the kernel's copy into cached
// pages and their write-back. The tail, a block filled while all eight still wait for a busy
// disk, and everything on a volume that refuses such writes go through the page cache.
class ClinicCompositeBackupFileOutput {
public:
    static const QString kFolderPrefix;  // ".halvyra-backup-"
    // Steps reported to an observer (tests use it to stop a child process there).
    enum class Step { written, flushed, beforeLink, afterLink, beforeFolderSync, published };
    // now: fsync before the name is given, the folder flushed after it. deferred: neither; the
    // caller flushes the destination and its folder later (the fallback copy is still flushed).
    enum class Flush { now, deferred };
    using StepObserver = std::function<void(Step)>;
    enum class Writes { buffered, direct };

    // The folder cannot be made or the file opened: StateError "backup_output_create_failed";
    // nothing stays behind.
    static std::unique_ptr<ClinicCompositeBackupFileOutput> create(const QString& destination,
                                                                   StepObserver observer = {},
                                                                   Writes writes = Writes::buffered);
    ~ClinicCompositeBackupFileOutput();

    // StateError "backup_output_closed" after commit, abort or a failure; a failed write is
    // StateError "backup_output_write_failed" and fails the output.
    void write(QByteArrayView bytes);
    // Publishes; checkBeforePublish runs after the flush (after the close, when deferred) and
    // may throw (nothing is then published). StateError "backup_publication_failed" when the
    // destination exists or no way to publish worked.
    void commit(const std::function<void()>& checkBeforePublish = {}, Flush flush = Flush::now);
    // Removes the temporary file and folder; allowed in any state.
    void abort();

    const QString& destination() const noexcept { return _destination; }
    const QString& temporaryFolder() const noexcept { return _folder; }
    qint64 bytesWritten() const noexcept { return _written; }

    // Removes leftover ".halvyra-backup-" folders in a folder (after a crash); returns how many.
    static int removeLeftovers(const QString& folder);

private:
    struct Direct;
    ClinicCompositeBackupFileOutput();
    void writeThrough(QByteArrayView bytes);
    void finishDirect();
    void publishWithoutReplacement(Flush flush);
    void cleanup();
    void note(Step step) const
    {
        if (_observer)
            _observer(step);
    }

    QString _destination;
    QString _folder;
    QString _file;
    int _fd = -1;
    bool _closed = false;
    bool _failed = false;
    qint64 _written = 0;
    qint64 _writebackFrom = 0;  // the start of the stretch not yet handed to writeback
    StepObserver _observer;
    std::unique_ptr<Direct> _direct;
};
