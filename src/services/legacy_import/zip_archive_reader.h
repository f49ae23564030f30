#pragma once

#include <QFile>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// A reader of ZIP archives (PKWARE APPNOTE): the central directory (ZIP64 records included), and
// each entry's decompressed bytes streamed out in pieces (stored or deflated), with the CRC-32 of
// what came out. Nothing of an entry is held in memory beyond one buffer, and the buffers (zlib's
// own included) are wiped when they are freed. Encrypted entries and other methods are refused.
// Failures are FormatError "zip_archive_unreadable", "zip_archive_entry_unsupported",
// "zip_archive_entry_damaged", ZipArchiveEntryTooLarge ("zip_archive_entry_too_large"),
// ZipArchiveTooManyEntries ("zip_archive_too_many_entries") and StateError "zip_archive_io_failed".
// One reader is used by one thread at a time (it reads through one file position).
class ZipArchiveReader {
public:
    struct Entry {
        QString name;         // as recorded (UTF-8, or CP437 read as Latin-1 without the UTF-8 flag)
        bool isDirectory = false;
        // Not a directory, a symbolic link or another special file (by the name's trailing "/" and the
        // recorded MS-DOS or Unix attributes).
        bool isRegularFile = true;
        std::uint32_t crc32 = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
        std::uint64_t localHeaderOffset = 0;
    };

    // Opens the archive and reads its central directory; FormatError "zip_archive_unreadable" when it
    // is not a ZIP archive, ZipArchiveTooManyEntries when the directory holds more than `maxEntries`
    // entries or is larger than kMaxCentralDirectoryBytes.
    explicit ZipArchiveReader(const QString& path, qint64 maxEntries = 1'000'000);
    ~ZipArchiveReader();
    ZipArchiveReader(const ZipArchiveReader&) = delete;
    ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

    const std::vector<Entry>& entries() const { return _entries; }

    // Streams the entry's decompressed bytes to `sink` in pieces of at most 1 MiB and answers their
    // CRC-32. More bytes than the directory records for it, or more than `maxBytes`, fail with
    // ZipArchiveEntryTooLarge before they are handed on; fewer, or a broken deflate stream, with
    // FormatError "zip_archive_entry_damaged". The caller compares the answer with entry.crc32.
    std::uint32_t extract(const Entry& entry, const std::function<void(const char*, qint64)>& sink,
                          qint64 maxBytes);
    // The same, while `sink` answers true; none when it stopped the reading (nothing is then
    // checked of the bytes not read).
    std::optional<std::uint32_t> extractWhile(const Entry& entry, const std::function<bool(const char*, qint64)>& sink,
                                              qint64 maxBytes);

    static constexpr qint64 kMaxCentralDirectoryBytes = 256LL * 1024 * 1024;

private:
    void readDirectory(qint64 maxEntries);
    QFile _file;
    std::vector<Entry> _entries;
};
