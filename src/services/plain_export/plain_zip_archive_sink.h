#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class QTemporaryDir;
class ZipStreamWriter;

// The one way into a plain (unencrypted) export archive. A generated entry is first materialised
// as a scratch file in a private temporary folder (bytes already in memory go straight in) and
// then deflated into the archive, which is
// written beside its destination under a staging name and renamed over it only when complete:
// a failed export leaves an earlier file at the destination as it was. Entry names may not
// climb out of the archive or name a drive, no entry exceeds 256 MiB and the archive 32 GiB,
// and plaintext handed over in memory is overwritten with zeros once it is on disk.
//
// Calls are synchronous and made one after another from one thread; every sink ends in exactly
// one `close` (publication) or `discard`. The destructor discards a sink left open.
class PlainZipArchiveSink {
public:
    static constexpr std::int64_t kMaxEntryBytes = 268'435'456;
    static constexpr std::int64_t kMaxArchiveBytes = 34'359'738'368;

    // Streams an entry's content into the open scratch file.
    using Writer = std::function<void(QFile& out)>;
    // Looks at the finished scratch file before the entry is reserved; may throw.
    using BeforeAdd = std::function<void(const QString& scratchFile)>;

    // Opens the archive writer on the staging file at once.
    explicit PlainZipArchiveSink(QString destinationPath);
    ~PlainZipArchiveSink();
    PlainZipArchiveSink(const PlainZipArchiveSink&) = delete;
    PlainZipArchiveSink& operator=(const PlainZipArchiveSink&) = delete;

    const QString& destinationPath() const { return _destination; }
    const QString& stagingPath() const { return _staging; }
    // The names of the entries added, in the order they were reserved.
    const QStringList& fileNames() const { return _names; }
    bool isClosed() const { return _closed; }

    void addFile(const QString& entryName, const QString& file);
    // Writes the bytes to a scratch file and adds it; unless `retainBytes`, the buffer is
    // overwritten with zeros afterwards, on failure too.
    void addBytes(const QString& entryName, QByteArray& bytes, bool retainBytes = false);
    void addBytes(const QString& entryName, SecureBuffer& bytes);
    // The same for bytes the caller keeps and wipes itself.
    void addBytesView(const QString& entryName, QByteArrayView bytes) { addMemory(entryName, bytes); }
    // False when `includeIfEmpty` is off and the writer wrote nothing (no entry then).
    bool addGeneratedFile(const QString& entryName, const Writer& writer, const BeforeAdd& beforeAdd = {},
                          bool includeIfEmpty = true);

    // Publishes the archive at the destination; fails when publication fails.
    void close();
    // Removes the staging file and the scratch folder; never fails.
    void discard() noexcept;

    // The name check alone: FormatError "plain_export_archive_path_invalid_traversal_or_drive".
    static void requireSafeEntryName(const QString& name);

private:
    static bool isMediaEntry(const QString& name);
    // Deflates bytes held in memory straight into the archive (no scratch file).
    void addMemory(const QString& entryName, QByteArrayView bytes);
    QString scratchPath(const char* stem);
    void reserve(const QString& name, std::int64_t size);
    void writeScratch(const QString& path, const char* data, qsizetype size);
    void cleanUp() noexcept;

    QString _destination;
    QString _staging;
    std::unique_ptr<ZipStreamWriter> _zip;
    QStringList _names;
    QSet<QString> _nameSet;  // the same names, for the repeat check
    std::unique_ptr<QTemporaryDir> _scratch;
    int _scratchCounter = 0;
    std::int64_t _totalBytes = 0;
    bool _closed = false;
};
