#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <cstdint>
#include <memory>
#include <functional>
#include <vector>

// A streaming ZIP writer: entries are deflated (incompressible media stored) one after another
// straight into the archive file, with UTF-8 names and "/" separators, and the central directory
// is written at the end
// (ZIP64 records where an offset or the entry count needs them). Nothing of an entry is held in
// memory beyond one buffer. Failures are StateError "plain_export_zip_io_failed"; an entry that
// failed half way is cut off again, so the archive stays well formed up to the last entry.
class ZipStreamWriter {
public:
    // Creates or truncates the file at `path`; StateError on failure.
    explicit ZipStreamWriter(const QString& path);
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter&) = delete;
    ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

    // Media entries: the fastest deflate level, or stored as they are (ZIP method 0) when the
    // entry's first bytes look incompressible (a JPEG's), which costs a copy instead of a search.
    static constexpr int kMediaLevel = -2;

    // Copies the file at `source` into the archive under `name`, stamped with `modified`, deflated
    // at `level` (zlib's 1 to 9; -1 its default; kMediaLevel). Returns the number of bytes read
    // (the entry's uncompressed size).
    std::int64_t addFile(const QString& name, const QString& source, const QDateTime& modified, int level = -1);
    // The same for bytes held in memory; the writer's own buffers are wiped, the caller's are not.
    std::int64_t addData(const QString& name, QByteArrayView data, const QDateTime& modified, int level = -1);
    // Writes the central directory and the end records, and closes the file.
    void finish();
    // Closes the file without finishing it.
    void close();
    bool isOpen() const { return _file.isOpen(); }

private:
    struct Entry {
        QByteArray name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t dosTime = 0;
        std::uint16_t dosDate = 0;
        std::uint16_t method = 8;  // deflate; 0 stored
    };
    // `whole`: the entry's bytes when they are all in memory (what `read` hands out).
    std::int64_t addEntry(const QString& name, const QDateTime& modified, int level,
                          const std::function<qint64(char* into, qint64 max)>& read, QByteArrayView whole = {});
    void write(const QByteArray& bytes);
    void write(const char* data, qint64 size);
    // Starts the writeback of what was written since the last call once that is 8 MiB (or
    // anything, when `all`).
    void startWriteback(bool all);

    QFile _file;
    // One input and one output buffer for every entry (wiped after each use).
    std::unique_ptr<char[]> _in;
    std::unique_ptr<char[]> _out;
    std::vector<Entry> _entries;
    qint64 _writebackFrom = 0;
    bool _finished = false;
};
