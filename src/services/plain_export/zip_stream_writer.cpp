/*
 * Writes a ZIP file entry by entry to a seekable file. `addFile` and `addData` both supply a read
 * callback to `addEntry`, which writes the local header, the stored or deflated data and, where
 * needed, goes back to fill in CRC and sizes. Each completed entry is remembered in `_entries`,
 * from which `finish` writes the central directory; without that call the file is not a readable
 * archive. The buffers are shared between entries and wiped after use because they hold plaintext.
 */
#include "services/plain_export/zip_stream_writer.h"

#include "runtime/state_error.h"
#include "services/plain_export/zip_crc32.h"

#include <QFileInfo>
#include <zlib.h>

#if defined(__linux__)
#include <fcntl.h>
#endif

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr qint64 kBufferBytes = 256 * 1024;
// Finished parts of the archive are handed to the disk's writeback in steps of this size.
constexpr qint64 kWritebackBytes = 8 * 1024 * 1024;
constexpr std::uint16_t kFlags = (1u << 11);  // names are UTF-8
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionNeeded64 = 45;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

[[noreturn]] void ioFailure() { throw StateError(QStringLiteral("plain_export_zip_io_failed")); }

// ZIP numbers are little-endian, low byte first, whatever the machine: 0x04034b50 goes out as 50
// 4B 03 04. The wider forms build on this one.
void put16(QByteArray& out, std::uint16_t v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}
void put32(QByteArray& out, std::uint32_t v)
{
    put16(out, std::uint16_t(v & 0xFFFF));
    put16(out, std::uint16_t(v >> 16));
}
void put64(QByteArray& out, std::uint64_t v)
{
    put32(out, std::uint32_t(v & kMax32));
    put32(out, std::uint32_t(v >> 32));
}

void dosStamp(const QDateTime& when, std::uint16_t& time, std::uint16_t& date)
{
    QDateTime local = when.isValid() ? when.toLocalTime() : QDateTime::currentDateTime();
    QDate d = local.date();
    QTime t = local.time();
    // DOS dates start in 1980, so anything earlier becomes midnight on 1 January 1980 instead of a
    // negative year.
    if (d.year() < 1980) {
        d = QDate(1980, 1, 1);
        t = QTime(0, 0);
    }
    // Seconds are kept in steps of two. 13:45:30 gives (13 << 11) | (45 << 5) | 15 = 28079, and 5
    // March 2024 gives (44 << 9) | (3 << 5) | 5 = 22629.
    time = std::uint16_t((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    date = std::uint16_t(((d.year() - 1980) << 9) | (d.month() << 5) | d.day());
}

// Whether the start of an entry looks like data deflate cannot shrink (a JPEG's or a sealed
// file's bytes): byte entropy of the first 16 KiB above 7.9 bits, where Huffman coding saves at
// most about 1%.
bool looksIncompressible(const char* data, qint64 size)
{
    const qint64 n = std::min<qint64>(size, 16 * 1024);
    // A short sample cannot show a reliable spread over 256 byte values, so it goes to deflate.
    if (n < 4096)
        return false;
    std::array<std::uint32_t, 256> counts{};
    for (qint64 i = 0; i < n; ++i)
        ++counts[static_cast<unsigned char>(data[i])];
    double bits = 0;
    for (const std::uint32_t c : counts) {
        // A value that does not occur must be skipped, since log2(0) is infinite and would spoil
        // the sum. 256 equally frequent values give 8.0 bits and count as incompressible; 128 give
        // 7.0 and do not.
        if (c == 0)
            continue;
        const double p = double(c) / double(n);
        bits -= p * std::log2(p);
    }
    return bits > 7.9;
}

// Owns a zlib stream so that its memory is released even when a read or write throws in the middle
// of an entry.
struct Deflater {
    z_stream z{};
    bool live = false;
    explicit Deflater(int level)
    {
        // The negative window size selects raw deflate without zlib's header and checksum, which
        // is the form ZIP entries contain.
        if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            ioFailure();
        live = true;
    }
    ~Deflater()
    {
        if (live)
            deflateEnd(&z);
    }
};

}  // namespace

ZipStreamWriter::ZipStreamWriter(const QString& path) : _file(path)
{
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ioFailure();
}

ZipStreamWriter::~ZipStreamWriter() { close(); }

void ZipStreamWriter::write(const char* data, qint64 size)
{
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped; no
        // progress counts as failure.
        const qint64 n = _file.write(data, size);
        if (n <= 0)
            ioFailure();
        data += n;
        size -= n;
    }
}

void ZipStreamWriter::write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }

void ZipStreamWriter::startWriteback(bool all)
{
#if defined(__linux__)
    // The disk starts writing what is finished while later entries are prepared, so that the
    // caller's final flush to stable storage waits only for the last part. A hint: its failure
    // changes nothing (the flush writes whatever is still dirty).
    const qint64 end = _file.pos();
    // Waits until 8 MiB have gathered, unless `all` asks for the remainder: with 5 MiB pending an
    // ordinary call returns, with 9 MiB it hands over all 9 and moves the mark.
    if (end - _writebackFrom < kWritebackBytes && !(all && end > _writebackFrom))
        return;
    // Qt's own buffer has to reach the kernel first, since `sync_file_range` acts only on data the
    // kernel already holds.
    if (!_file.flush())
        ioFailure();
    (void)::sync_file_range(_file.handle(), _writebackFrom, end - _writebackFrom, SYNC_FILE_RANGE_WRITE);
    _writebackFrom = end;
#else
    (void)all;
#endif
}

std::int64_t ZipStreamWriter::addFile(const QString& name, const QString& source, const QDateTime& modified,
                                      int level)
{
    if (!_file.isOpen() || _finished)
        ioFailure();
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        ioFailure();
    return addEntry(name, modified, level, [&in](char* into, qint64 max) { return in.read(into, max); });
}

std::int64_t ZipStreamWriter::addData(const QString& name, QByteArrayView data, const QDateTime& modified, int level)
{
    // The position lives outside the callback, which advances it on each call and returns 0 at the
    // end. The view is also passed whole, so that `addEntry` can skip the buffers when it stores
    // the data as it is.
    qint64 at = 0;
    return addEntry(
        name, modified, level,
        [&](char* into, qint64 max) {
            const qint64 n = std::min<qint64>(max, data.size() - at);
            if (n > 0)
                std::memcpy(into, data.data() + at, size_t(n));
            at += n;
            return n;
        },
        data);
}

std::int64_t ZipStreamWriter::addEntry(const QString& name, const QDateTime& modified, int level,
                                       const std::function<qint64(char* into, qint64 max)>& read, QByteArrayView whole)
{
    if (!_file.isOpen() || _finished)
        ioFailure();
    Entry entry;
    entry.name = name.toUtf8();
    // The header's name length field has 16 bits, counted in UTF-8 bytes, not characters.
    if (entry.name.size() > 0xFFFF)
        ioFailure();
    entry.offset = std::uint64_t(_file.pos());
    dosStamp(modified, entry.dosTime, entry.dosDate);

    try {
        // Allocated at the first entry and reused for later ones.
        if (!_in) {
            _in.reset(new char[kBufferBytes]);
            _out.reset(new char[kBufferBytes]);
        }
        char* const inBuffer = _in.get();
        char* const outBuffer = _out.get();
        // Bytes deflate cannot shrink are stored as they are: a copy instead of a search. Bytes
        // already in memory are then written from where they are.
        const bool direct =
            whole.data() != nullptr && level == kMediaLevel && looksIncompressible(whole.data(), whole.size());
        qint64 n = 0;
        if (direct) {
            entry.method = kStored;
        } else {
            // The first block is read before the header is written, because its content decides
            // the method and the header names the method. The loops below start from this block,
            // so it must not be read again.
            n = read(inBuffer, kBufferBytes);
            if (n < 0)
                ioFailure();
            entry.method = level == kMediaLevel && looksIncompressible(inBuffer, n) ? kStored : kDeflate;
        }

        // Bytes written from memory are known before the header: it carries their CRC and
        // sizes at once. Otherwise they are filled in once the entry is written.
        std::uint32_t crc = 0;
        if (direct) {
            crc = ZipCrc32::update(crc, whole.data(), size_t(whole.size()));
            entry.size = entry.compressed = std::uint64_t(whole.size());
            if (entry.size > kMax32)
                ioFailure();
        }
        QByteArray header;
        put32(header, 0x04034b50);
        put16(header, kVersionNeeded);
        put16(header, kFlags);
        put16(header, entry.method);
        put16(header, entry.dosTime);
        put16(header, entry.dosDate);
        put32(header, crc);
        put32(header, std::uint32_t(entry.compressed));
        put32(header, std::uint32_t(entry.size));
        put16(header, std::uint16_t(entry.name.size()));
        put16(header, 0);
        header.append(entry.name);
        write(header);

        if (direct) {
            write(whole.data(), whole.size());
        } else if (entry.method == kStored) {
            while (n > 0) {
                crc = ZipCrc32::update(crc, inBuffer, size_t(n));
                entry.size += std::uint64_t(n);
                write(inBuffer, n);
                entry.compressed += std::uint64_t(n);
                // Wiped after each block, before the next read, which may be shorter and leave old
                // bytes behind.
                std::memset(inBuffer, 0, size_t(n));
                n = read(inBuffer, kBufferBytes);
                if (n < 0)
                    ioFailure();
            }
        } else {
            // The media level maps to zlib level 1, 1 to 9 are taken as they are, and any other
            // number, such as the -1 the sink passes, selects zlib's default.
            Deflater deflater(level == kMediaLevel ? 1 : level < 1 || level > 9 ? Z_DEFAULT_COMPRESSION : level);
            qint64 used = 0;
            for (;;) {
                // An empty read marks the end and still goes through `deflate` once, with
                // Z_FINISH. An empty source thus gets a valid deflate stream rather than no data.
                const bool last = n == 0;
                if (n > 0) {
                    crc = ZipCrc32::update(crc, inBuffer, size_t(n));
                    entry.size += std::uint64_t(n);
                }
                deflater.z.next_in = reinterpret_cast<Bytef*>(inBuffer);
                deflater.z.avail_in = uInt(n);
                int rc;
                do {
                    deflater.z.next_out = reinterpret_cast<Bytef*>(outBuffer);
                    deflater.z.avail_out = uInt(kBufferBytes);
                    rc = deflate(&deflater.z, last ? Z_FINISH : Z_NO_FLUSH);
                    // Z_BUF_ERROR is not a failure here: when output exactly filled the buffer,
                    // the next call may have nothing more to deliver.
                    if (rc == Z_STREAM_ERROR)
                        ioFailure();
                    const qint64 produced = kBufferBytes - qint64(deflater.z.avail_out);
                    used = std::max(used, produced);
                    write(outBuffer, produced);
                    entry.compressed += std::uint64_t(produced);
                } while (deflater.z.avail_out == 0 || (last && rc != Z_STREAM_END));
                std::memset(inBuffer, 0, size_t(n));
                if (last)
                    break;
                n = read(inBuffer, kBufferBytes);
                if (n < 0)
                    ioFailure();
            }
            std::memset(outBuffer, 0, size_t(used));
        }
        // The size fields written for an entry have 32 bits, so a larger entry fails instead of
        // being recorded with a cut-off size.
        if (entry.size > kMax32 || entry.compressed > kMax32)
            ioFailure();
        entry.crc = crc;
        if (!direct) {
            const qint64 end = _file.pos();
            QByteArray sizes;
            put32(sizes, entry.crc);
            put32(sizes, std::uint32_t(entry.compressed));
            put32(sizes, std::uint32_t(entry.size));
            // The CRC is at byte 14 of the local header, after the signature (4) and five 16-bit
            // fields (10), followed by the compressed and the plain size. The position must then
            // return to the end, where the next entry starts.
            if (!_file.seek(qint64(entry.offset) + 14))
                ioFailure();
            write(sizes);
            if (!_file.seek(end))
                ioFailure();
        }
        startWriteback(false);
    } catch (...) {
        if (_in) {
            std::memset(_in.get(), 0, size_t(kBufferBytes));
            std::memset(_out.get(), 0, size_t(kBufferBytes));
        }
        // Cut the half-written entry off again; the archive is abandoned by its writer anyway.
        if (_file.isOpen() && _file.seek(qint64(entry.offset)))
            (void)_file.resize(qint64(entry.offset));
        throw;
    }
    const std::int64_t size = std::int64_t(entry.size);
    // Recorded only now that its data and header are complete, so `finish` lists no partial entry.
    // The returned size is the uncompressed one, which the sink counts against its archive limit.
    _entries.push_back(std::move(entry));
    return size;
}

void ZipStreamWriter::finish()
{
    if (!_file.isOpen() || _finished)
        ioFailure();
    const std::uint64_t directoryOffset = std::uint64_t(_file.pos());
    for (const Entry& e : _entries) {
        // An offset that does not fit in 32 bits moves to a ZIP64 extra field: the normal field
        // holds 0xFFFFFFFF, and the extra takes 12 bytes, 4 for tag and length and 8 for the
        // offset.
        const bool far = e.offset >= kMax32;
        QByteArray record;
        put32(record, 0x02014b50);
        put16(record, std::uint16_t((3 << 8) | (far ? kVersionNeeded64 : kVersionNeeded)));  // made by Unix
        put16(record, far ? kVersionNeeded64 : kVersionNeeded);
        put16(record, kFlags);
        put16(record, e.method);
        put16(record, e.dosTime);
        put16(record, e.dosDate);
        put32(record, e.crc);
        put32(record, std::uint32_t(e.compressed));
        put32(record, std::uint32_t(e.size));
        put16(record, std::uint16_t(e.name.size()));
        put16(record, far ? 12 : 0);  // extra field
        put16(record, 0);             // comment
        put16(record, 0);             // disk
        put16(record, 0);             // internal attributes
        // The upper half of the external attributes carries the Unix mode, a regular file with
        // 0644, which readers interpret by the Unix mark in the "made by" field.
        put32(record, std::uint32_t(0100644u) << 16);
        put32(record, far ? kMax32 : std::uint32_t(e.offset));
        record.append(e.name);
        if (far) {
            put16(record, 0x0001);
            put16(record, 8);
            put64(record, e.offset);
        }
        write(record);
    }
    const std::uint64_t directoryEnd = std::uint64_t(_file.pos());
    const std::uint64_t directorySize = directoryEnd - directoryOffset;
    const std::uint64_t count = _entries.size();
    // 0xFFFF and 0xFFFFFFFF are themselves the markers for "see the ZIP64 record", so reaching
    // them already requires it: 65,534 entries can do without, 65,535 cannot.
    const bool zip64 = count >= 0xFFFF || directoryOffset >= kMax32 || directorySize >= kMax32;
    QByteArray tail;
    if (zip64) {
        put32(tail, 0x06064b50);
        // The record's length without its first 12 bytes (signature and this field): 2 + 2 + 4 + 4
        // + 4 * 8 = 44.
        put64(tail, 44);
        put16(tail, (3 << 8) | kVersionNeeded64);
        put16(tail, kVersionNeeded64);
        put32(tail, 0);
        put32(tail, 0);
        put64(tail, count);
        put64(tail, count);
        put64(tail, directorySize);
        put64(tail, directoryOffset);
        put32(tail, 0x07064b50);
        put32(tail, 0);
        // The locator points to the ZIP64 record, which starts right where the directory ended.
        put64(tail, directoryEnd);
        put32(tail, 1);
    }
    put32(tail, 0x06054b50);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, zip64 ? 0xFFFF : std::uint16_t(count));
    put16(tail, zip64 ? 0xFFFF : std::uint16_t(count));
    put32(tail, zip64 ? kMax32 : std::uint32_t(directorySize));
    put32(tail, zip64 ? kMax32 : std::uint32_t(directoryOffset));
    put16(tail, 0);
    write(tail);
    startWriteback(true);
    if (!_file.flush())
        ioFailure();
    // Set only after the flush has succeeded; from then on further entries and a second `finish`
    // are refused.
    _finished = true;
    _file.close();
}

// Only releases the file, writing no directory, and may be called repeatedly, as the destructor
// does after an explicit call.
void ZipStreamWriter::close()
{
    if (_file.isOpen())
        _file.close();
}
