/*
 * Finds the archive's end record, turns the directory it points to into a list of entries, and
 * later unpacks one entry at a time into a caller's sink. The constructor does the first two steps
 * through readDirectory and throws on failure, so a constructed reader has its whole list. extract
 * wraps extractWhile, which takes sizes from the directory but finds the data through the entry's
 * local header. Both move the one file position, seeking before they read. Pieces reach the sink
 * before the final size is checked, so they stay provisional until the call returns.
 */
#include "services/legacy_import/zip_archive_reader.h"

#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "runtime/utf8_codec.h"
#include "services/legacy_import/zip_archive_entry_too_large.h"
#include "services/legacy_import/zip_archive_too_many_entries.h"
#include "services/plain_export/zip_crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr qint64 kEndRecordSize = 22;
constexpr qint64 kMaxCommentSize = 0xFFFF;
// One piece is 1,048,576 bytes, which fits zlib's `uInt` counters, so the casts to `uInt` further
// down lose nothing.
constexpr qint64 kPiece = 1 << 20;

[[noreturn]] void unreadable() { throw FormatError(QStringLiteral("zip_archive_unreadable")); }
[[noreturn]] void damaged() { throw FormatError(QStringLiteral("zip_archive_entry_damaged")); }

// ZIP fields are little-endian: bytes 34 12 read as 0x1234. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended. No length is known here, so the caller must
// already hold enough bytes behind `p`.
std::uint16_t u16(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return std::uint16_t(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}
std::uint64_t u64(const char* p) { return std::uint64_t(u32(p)) | (std::uint64_t(u32(p + 4)) << 32); }

// zlib's own memory (its window holds the last 32 KiB it inflated) wiped before it is freed: an
// entry's bytes are a patient's, and nothing of them is left in freed memory.
voidpf wipingAlloc(voidpf, uInt items, uInt size)
{
    const std::size_t bytes = std::size_t(items) * size;
    // The block's size is kept in front of it, because zlib's free callback is given only the
    // address. The gap is a whole max_align_t, so the address handed to zlib keeps malloc's
    // alignment.
    auto* block = static_cast<std::size_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
    if (!block)
        return Z_NULL;
    *block = bytes;
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void wipingFree(voidpf, voidpf address)
{
    if (!address)
        return;
    // Steps back over the same gap wipingAlloc added; the stored size tells how much to wipe, and
    // free needs the address malloc gave.
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(address) - sizeof(std::max_align_t));
    SecureBuffer::wipe(address, *block);
    std::free(block);
}

// Gives exactly `size` bytes or throws, so callers can index fixed offsets in the result without
// checking its length. A size of 0 inside the file gives an empty array.
QByteArray readAt(QFile& file, qint64 offset, qint64 size)
{
    if (offset < 0 || size < 0 || offset + size > file.size() || !file.seek(offset))
        unreadable();
    QByteArray bytes = file.read(size);
    if (bytes.size() != size)
        unreadable();
    return bytes;
}

QString entryName(const QByteArray& raw, bool utf8Flag)
{
    if (utf8Flag) {
        if (auto text = Utf8Codec::decode(raw))
            return *text;
        // Malformed sequences become replacement characters, so one badly written name does not
        // make the whole archive unreadable.
        return QString::fromUtf8(raw);
    }
    // Without the flag the name is CP437 by the standard, though phones write UTF-8 all the same.
    if (auto text = Utf8Codec::decode(raw))
        return *text;
    // Latin-1 maps every byte to one character, so this last resort cannot fail.
    return QString::fromLatin1(raw);
}

}  // namespace

ZipArchiveReader::ZipArchiveReader(const QString& path, qint64 maxEntries) : _file(path)
{
    if (!_file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("zip_archive_io_failed"));
    readDirectory(maxEntries);
}

ZipArchiveReader::~ZipArchiveReader() = default;

void ZipArchiveReader::readDirectory(qint64 maxEntries)
{
    const qint64 size = _file.size();
    if (size < kEndRecordSize)
        unreadable();
    // The end record is 22 bytes plus a comment of at most 65,535, so it must begin within the
    // last 65,557 bytes of the file.
    const qint64 tailSize = std::min(size, kEndRecordSize + kMaxCommentSize);
    const QByteArray tail = readAt(_file, size - tailSize, tailSize);
    qint64 end = -1;
    // Searches from the back, since the comment's length is known only once the record is found.
    // The signature alone could also occur inside a comment, so the recorded comment length must
    // reach exactly to the end of the file. Without a comment the first position tried fits: i +
    // 22 + 0 == tailSize.
    for (qint64 i = tailSize - kEndRecordSize; i >= 0; --i) {
        if (u32(tail.constData() + i) == kEndSignature
            && i + kEndRecordSize + u16(tail.constData() + i + 20) == tailSize) {
            end = i;
            break;
        }
    }
    if (end < 0)
        unreadable();
    const char* e = tail.constData() + end;
    const qint64 endOffset = size - tailSize + end;
    std::uint64_t count = u16(e + 10);
    std::uint64_t directorySize = u32(e + 12);
    std::uint64_t directoryOffset = u32(e + 16);
    if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10))
        unreadable();  // an archive spanning several disks
    // A field filled with ones means that the real value is in the ZIP64 end record. The 20-byte
    // locator directly before the ordinary end record gives that record's offset, and all three
    // values are then taken from there.
    if (count == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu) {
        if (endOffset < 20)
            unreadable();
        const QByteArray locator = readAt(_file, endOffset - 20, 20);
        if (u32(locator.constData()) != kZip64LocatorSignature)
            unreadable();
        const QByteArray z = readAt(_file, qint64(u64(locator.constData() + 8)), 56);
        if (u32(z.constData()) != kZip64EndSignature || u32(z.constData() + 16) != 0 || u32(z.constData() + 20) != 0)
            unreadable();
        count = u64(z.constData() + 32);
        directorySize = u64(z.constData() + 40);
        directoryOffset = u64(z.constData() + 48);
    }
    if (directoryOffset + directorySize > std::uint64_t(size))
        unreadable();
    // A directory larger than any this reader takes is no damage: the archive holds too much.
    if (count > std::uint64_t(maxEntries) || directorySize > std::uint64_t(kMaxCentralDirectoryBytes))
        throw ZipArchiveTooManyEntries();
    const QByteArray directory = readAt(_file, qint64(directoryOffset), qint64(directorySize));
    // The count has passed the maxEntries check by now, so it cannot ask for more memory than the
    // caller's limit implies.
    _entries.reserve(count);
    qint64 at = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        // 46 bytes is the fixed part of a directory header. The count comes from the end record,
        // so a count larger than the directory really holds ends here instead of reading past the
        // buffer.
        if (at + 46 > directory.size())
            unreadable();
        const char* h = directory.constData() + at;
        if (u32(h) != kCentralSignature)
            unreadable();
        Entry entry;
        const std::uint16_t madeBy = u16(h + 4);
        entry.flags = u16(h + 8);
        entry.method = u16(h + 10);
        entry.crc32 = u32(h + 16);
        entry.compressedSize = u32(h + 20);
        entry.uncompressedSize = u32(h + 24);
        const qint64 nameLength = u16(h + 28);
        const qint64 extraLength = u16(h + 30);
        const qint64 commentLength = u16(h + 32);
        const std::uint32_t external = u32(h + 38);
        entry.localHeaderOffset = u32(h + 42);
        // The three variable lengths are checked together before any is used; the name, the extra
        // field and the step to the next header all rely on it.
        if (at + 46 + nameLength + extraLength + commentLength > directory.size())
            unreadable();
        const QByteArray rawName = directory.mid(at + 46, nameLength);
        entry.name = entryName(rawName, (entry.flags & 0x0800) != 0);
        // ZIP64 sizes and offset, present in this order for each field that is saturated.
        const char* extra = h + 46 + nameLength;
        for (qint64 x = 0; x + 4 <= extraLength;) {
            const std::uint16_t id = u16(extra + x);
            const qint64 len = u16(extra + x + 2);
            // An extra field that overruns its area ends the scan but does not refuse the entry;
            // the values read so far stand.
            if (x + 4 + len > extraLength)
                break;
            if (id == 0x0001) {
                const char* f = extra + x + 4;
                qint64 used = 0;
                // Only saturated fields take up space in the record, so `used` advances just for
                // those. If only the offset is 0xFFFFFFFF, the first 8 bytes are the offset;
                // reading at fixed positions would mistake them for a size.
                auto take = [&](std::uint64_t& field) {
                    if (field != 0xFFFFFFFFu)
                        return;
                    if (used + 8 > len)
                        unreadable();
                    field = u64(f + used);
                    used += 8;
                };
                take(entry.uncompressedSize);
                take(entry.compressedSize);
                take(entry.localHeaderOffset);
            }
            x += 4 + len;
        }
        const int host = madeBy >> 8;
        // The upper 16 bits of the external attributes are a Unix mode only when the host byte
        // says Unix (3) or macOS (19); from other hosts they are ignored.
        const std::uint32_t unixMode = external >> 16;
        const bool unixHost = host == 3 || host == 19;
        entry.isDirectory = rawName.endsWith('/') || rawName.endsWith('\\') || (external & 0x10) != 0
                            || (unixHost && (unixMode & 0170000) == 0040000);
        // A Unix mode without its file-type bits (as some archivers write it) names a plain file.
        const std::uint32_t unixType = unixMode & 0170000;
        // A symbolic link with mode 0120777 has type 0120000: not a directory, and not 0100000, so
        // it is not a regular file either.
        entry.isRegularFile = !entry.isDirectory && !(unixHost && unixType != 0 && unixType != 0100000);
        _entries.push_back(std::move(entry));
        at += 46 + nameLength + extraLength + commentLength;
    }
}

std::uint32_t ZipArchiveReader::extract(const Entry& entry, const std::function<void(const char*, qint64)>& sink,
                                        qint64 maxBytes)
{
    // The dereference holds because the wrapped sink always answers true, and extractWhile gives
    // none only after a false.
    return *extractWhile(
        entry,
        [&sink](const char* data, qint64 n) {
            sink(data, n);
            return true;
        },
        maxBytes);
}

std::optional<std::uint32_t> ZipArchiveReader::extractWhile(const Entry& entry,
                                                            const std::function<bool(const char*, qint64)>& sink,
                                                            qint64 maxBytes)
{
    // Flag bit 0 marks an encrypted entry; method 0 is stored and 8 is deflated.
    if ((entry.flags & 0x0001) != 0 || (entry.method != 0 && entry.method != 8))
        throw FormatError(QStringLiteral("zip_archive_entry_unsupported"));
    if (entry.uncompressedSize > std::uint64_t(maxBytes))
        throw ZipArchiveEntryTooLarge();
    const QByteArray local = readAt(_file, qint64(entry.localHeaderOffset), 30);
    if (u32(local.constData()) != kLocalSignature)
        damaged();
    // The name and extra lengths are read again from the local header, as its extra field may
    // differ in length from the directory's. A header at 100 with an 8-byte name and no extra puts
    // the data at 138.
    const qint64 dataStart = qint64(entry.localHeaderOffset) + 30 + u16(local.constData() + 26) + u16(local.constData() + 28);
    // The compressed size is compared with the file size first, so that its cast to qint64 cannot
    // turn negative in the sum.
    if (entry.compressedSize > std::uint64_t(_file.size()) || dataStart + qint64(entry.compressedSize) > _file.size()
        || !_file.seek(dataStart))
        damaged();

    const qint64 expected = qint64(entry.uncompressedSize);
    std::uint32_t crc = 0;
    qint64 produced = 0;
    bool more = true;
    auto emit = [&](const char* data, qint64 n) {
        if (n <= 0)
            return;
        // Checked before the sink sees the piece. As `expected` is already within maxBytes, this
        // one test keeps both limits.
        if (produced + n > expected)
            throw ZipArchiveEntryTooLarge();
        crc = ZipCrc32::update(crc, data, std::size_t(n));
        produced += n;
        more = sink(data, n);
    };
    // Both pieces are wiped when they go: a stored entry's bytes pass through the first.
    SecureBuffer in(std::size_t{kPiece});
    qint64 left = qint64(entry.compressedSize);
    if (entry.method == 0) {
        // Stored bytes are copied as they are, so the two recorded sizes must agree.
        if (left != expected)
            damaged();
        while (left > 0 && more) {
            const qint64 got = _file.read(in.chars(), std::min(left, kPiece));
            if (got <= 0)
                throw StateError(QStringLiteral("zip_archive_io_failed"));
            emit(in.chars(), got);
            left -= got;
        }
    } else {
        SecureBuffer out(std::size_t{kPiece});
        z_stream z{};
        z.zalloc = wipingAlloc;
        z.zfree = wipingFree;
        // Negative window bits select raw deflate, since ZIP entries carry no zlib header or
        // trailer. The allocators must be set before this call, which already allocates.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            throw StateError(QStringLiteral("zip_archive_io_failed"));
        // Ends the inflate state on every way out, including exceptions from damaged() or the
        // sink, so wipingFree gets to wipe zlib's memory.
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } endGuard{&z};
        int rc = Z_OK;
        while (rc != Z_STREAM_END && more) {
            if (z.avail_in == 0) {
                if (left == 0)
                    damaged();  // the stream needs more than the entry holds
                const qint64 got = _file.read(in.chars(), std::min(left, kPiece));
                if (got <= 0)
                    throw StateError(QStringLiteral("zip_archive_io_failed"));
                left -= got;
                z.next_in = reinterpret_cast<Bytef*>(in.chars());
                z.avail_in = uInt(got);
            }
            z.next_out = reinterpret_cast<Bytef*>(out.chars());
            z.avail_out = uInt(kPiece);
            rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible this time; the loop goes round
            // with a fresh output buffer.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                damaged();
            emit(out.chars(), kPiece - qint64(z.avail_out));
        }
    }
    // Comes before the size check, because a stopped entry is normally short. A false answer to
    // the very last piece also gives none.
    if (!more)
        return std::nullopt;
    if (produced != expected)
        damaged();
    return crc;
}
