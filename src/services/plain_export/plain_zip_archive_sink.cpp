/*
 * Builds a ZIP archive under a staging name beside its destination and gives it the destination's
 * name only once it is complete. Each entry, whether it comes from a file, memory or a callback,
 * passes through `reserve`, which checks its name and size before the ZIP writer sees a byte; the
 * size actually written is then added to `_totalBytes`. `close` and `discard` both end in
 * `cleanUp`, which sets `_closed`, and from then on adding an entry throws.
 */
#include "services/plain_export/plain_zip_archive_sink.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/plain_export/zip_stream_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<std::uint64_t> g_stagingCounter{0};
std::atomic<std::uint64_t> g_setAsideCounter{0};

const QString kPathInvalid = QStringLiteral("plain_export_archive_path_invalid_traversal_or_drive");

QString microsNow()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return QString::number(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// `lstat` does not follow symbolic links, so a link counts as present even when its target is
// gone, and it is the link itself that `close` later moves aside.
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

void renameOrThrow(const QString& from, const QString& to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        throw StateError(QStringLiteral("plain_export_publish_failed"));
}

// Opens the staging file for appending and flushes it to stable storage.
void syncFile(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        throw StateError(QStringLiteral("plain_export_publish_failed"));
    const int rc = ::fsync(fd);
    // `errno` is saved at once because `close` may overwrite it. EINVAL and EROFS mean that the
    // file system cannot sync this descriptor, which does not stop publication; other errors do.
    const int error = errno;
    ::close(fd);
    if (rc != 0 && error != EINVAL && error != EROFS)
        throw StateError(QStringLiteral("plain_export_publish_failed"));
}

void zero(QByteArray& bytes) noexcept
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
}

}  // namespace

bool PlainZipArchiveSink::isMediaEntry(const QString& name)
{
    return name.startsWith(QLatin1String("documents/")) || name.startsWith(QLatin1String("dental_media/"));
}

PlainZipArchiveSink::PlainZipArchiveSink(QString destinationPath) : _destination(std::move(destinationPath))
{
    // The staging file sits in the destination's own folder because `rename` cannot cross file
    // systems. The time plus a process-wide counter keeps two sinks apart even within one
    // microsecond: "a.zip" becomes something like "a.zip.halvyra-tmp-1700000000000000-1".
    _staging = _destination + QStringLiteral(".halvyra-tmp-") + microsNow() + QLatin1Char('-')
        + QString::number(++g_stagingCounter);
    _zip = std::make_unique<ZipStreamWriter>(_staging);
}

PlainZipArchiveSink::~PlainZipArchiveSink() { discard(); }

void PlainZipArchiveSink::requireSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(u'\0')))
        throw FormatError(kPathInvalid);
    // Expects "/" as the separator; `addFile` and `addMemory` convert backslashes before they get
    // here. "a/../b" and "C:/x" are refused, while "a/..b" passes because only a segment that is
    // exactly ".." counts.
    for (const QString& segment : name.split(QLatin1Char('/')))
        if (segment == QLatin1String("..") || segment.contains(QLatin1Char(':')))
            throw FormatError(kPathInvalid);
}

// Claims a name and checks the size before anything is written. A caller whose write then fails
// must give the name back, as `addFile` and `addMemory` do, or a second attempt under that name
// would be refused as a repeat.
void PlainZipArchiveSink::reserve(const QString& name, std::int64_t size)
{
    if (_closed)
        throw StateError(QStringLiteral("plain_export_archive_closed"));
    requireSafeEntryName(name);
    if (_nameSet.contains(name))
        throw FormatError(kPathInvalid);
    _names.append(name);
    _nameSet.insert(name);
    // Sizes are counted uncompressed. Comparing with the remaining room avoids adding to the
    // total: with 34,359,738,000 bytes used, 368 remain, so an entry of 368 bytes fits and one of
    // 369 is refused. A refusal takes the name out again.
    if (size < 0 || size > kMaxEntryBytes || size > kMaxArchiveBytes - _totalBytes) {
        _names.removeLast();
        _nameSet.remove(name);
        throw FormatError(QStringLiteral("plain_export_archive_size_limit"));
    }
}

void PlainZipArchiveSink::addFile(const QString& entryName, const QString& file)
{
    QString name = entryName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QFileInfo info(file);
    if (_closed)
        throw StateError(QStringLiteral("plain_export_archive_closed"));
    if (!info.isFile())
        throw StateError(QStringLiteral("plain_export_entry_unreadable"));
    reserve(name, info.size());
    try {
        // Patient media (scans, photographs, PDFs, images) are compressed formats already:
        // the fastest deflate level, or stored blocks for bytes it cannot shrink, costs least
        // and loses next to nothing on them.
        const std::int64_t written =
            _zip->addFile(name, file, info.lastModified(), isMediaEntry(name) ? ZipStreamWriter::kMediaLevel : -1);
        _totalBytes += written;
    } catch (...) {
        // The name is unique in the list, so `removeAll` drops just this entry's, and `fileNames`
        // keeps listing only entries that were written.
        _names.removeAll(name);
        _nameSet.remove(name);
        throw;
    }
}

QString PlainZipArchiveSink::scratchPath(const char* stem)
{
    // The folder is created on first use, so a sink fed only from files and memory has none. An
    // invalid folder is dropped again, which lets a later call try afresh. The counter gives each
    // scratch file its own name.
    if (!_scratch) {
        _scratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/halvyra-plain-export-XXXXXX"));
        if (!_scratch->isValid()) {
            _scratch.reset();
            throw StateError(QStringLiteral("plain_export_scratch_unavailable"));
        }
    }
    return _scratch->path() + QLatin1Char('/') + QLatin1String(stem) + QString::number(_scratchCounter++)
        + QStringLiteral(".tmp");
}

void PlainZipArchiveSink::writeScratch(const QString& path, const char* data, qsizetype size)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw StateError(QStringLiteral("plain_export_scratch_unavailable"));
    qsizetype done = 0;
    while (done < size) {
        const qint64 n = out.write(data + done, size - done);
        if (n <= 0)
            throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
        done += n;
    }
    if (!out.flush())
        throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
}

void PlainZipArchiveSink::addMemory(const QString& entryName, QByteArrayView bytes)
{
    if (_closed)
        throw StateError(QStringLiteral("plain_export_archive_closed"));
    QString name = entryName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    reserve(name, bytes.size());
    try {
        const std::int64_t written =
            _zip->addData(name, bytes, QDateTime::currentDateTime(), isMediaEntry(name) ? ZipStreamWriter::kMediaLevel : -1);
        _totalBytes += written;
    } catch (...) {
        _names.removeAll(name);
        _nameSet.remove(name);
        throw;
    }
}

void PlainZipArchiveSink::addBytes(const QString& entryName, QByteArray& bytes, bool retainBytes)
{
    try {
        addMemory(entryName, QByteArrayView(bytes));
    } catch (...) {
        // Wiped on the failure path as well, before the exception goes on to the caller.
        if (!retainBytes)
            zero(bytes);
        throw;
    }
    if (!retainBytes)
        zero(bytes);
}

void PlainZipArchiveSink::addBytes(const QString& entryName, SecureBuffer& bytes)
{
    try {
        addMemory(entryName, bytes.view());
    } catch (...) {
        bytes.clear();
        throw;
    }
    bytes.clear();
}

// Runs the writer against a scratch file, then hands that file to `addFile`, so the size is known
// when the limits are checked. The scratch file stays in the temporary folder until `cleanUp`
// removes the folder.
bool PlainZipArchiveSink::addGeneratedFile(const QString& entryName, const Writer& writer, const BeforeAdd& beforeAdd,
                                           bool includeIfEmpty)
{
    if (_closed)
        throw StateError(QStringLiteral("plain_export_archive_closed"));
    const QString path = scratchPath("entry-");
    {
        // The inner block closes the file before `beforeAdd` inspects it and before its size is
        // read.
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw StateError(QStringLiteral("plain_export_scratch_unavailable"));
        writer(out);
        if (!out.flush())
            throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
    }
    if (beforeAdd)
        beforeAdd(path);
    // Tested before `addFile`, so a skipped entry neither takes up its name nor leaves an empty
    // member in the archive.
    if (!includeIfEmpty && QFileInfo(path).size() < 1)
        return false;
    addFile(entryName, path);
    return true;
}

void PlainZipArchiveSink::cleanUp() noexcept
{
    // Set first, so the sink counts as closed whatever happens below. The ZIP writer is closed
    // before its staging file is unlinked; after a successful `close` the staging name no longer
    // exists and the unlink is skipped.
    _closed = true;
    try {
        if (_zip)
            _zip->close();
    } catch (...) {
    }
    _zip.reset();
    if (_scratch) {
        _scratch->remove();
        _scratch.reset();
    }
    if (exists(_staging))
        (void)::unlink(native(_staging).constData());
}

void PlainZipArchiveSink::close()
{
    if (_closed)
        return;
    // The order matters: `finish` writes the central directory, `syncFile` puts the bytes on
    // stable storage, and only then does the file get its final name. Renaming earlier could
    // expose an incomplete archive at the destination.
    try {
        _zip->finish();
        syncFile(_staging);
        if (exists(_destination)) {
            const QString aside = _destination + QStringLiteral(".halvyra-old-") + microsNow() + QLatin1Char('-')
                + QString::number(++g_setAsideCounter);
            renameOrThrow(_destination, aside);
            // The earlier file has been moved aside by now. If the new one cannot take its place,
            // whatever is at the destination is removed and the earlier file is moved back; it is
            // deleted only after the second rename has succeeded.
            try {
                renameOrThrow(_staging, _destination);
            } catch (...) {
                if (exists(_destination))
                    (void)::unlink(native(_destination).constData());
                (void)::rename(native(aside).constData(), native(_destination).constData());
                throw;
            }
            (void)::unlink(native(aside).constData());
        } else {
            renameOrThrow(_staging, _destination);
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

void PlainZipArchiveSink::discard() noexcept
{
    // After `close`, successful or not, there is nothing left to do, so the destructor may call
    // this unconditionally.
    if (_closed)
        return;
    cleanUp();
}
