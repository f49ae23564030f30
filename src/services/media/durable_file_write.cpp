/*
 * Writes a whole file through a sibling that is renamed into place, after measuring the free space
 * of the volume, and turns failures into two kinds of error: no room, or write failed.
 */
#include "services/media/durable_file_write.h"

#include "runtime/byte_codecs.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/media/clinic_storage_insufficient.h"
#include "services/no_replace_file_moves.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr qint64 kReserveBytes = 64 * 1024;

[[noreturn]] void writeFailed() { throw StateError(QStringLiteral("clinical_media_write_failed")); }

// A single write may take fewer bytes than asked, so the loop moves on by what was taken. Each
// call offers at most 1 MiB, and one interrupted by a signal is repeated.
bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::size_t(qMin<qsizetype>(size, 1 << 20)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}
} // namespace

bool DurableFileWrite::isTemporarySibling(QStringView path) { return path.endsWith(u".sealing"); }

void DurableFileWrite::requireFreeSpace(const QString& folder, qint64 bytes)
{
    QStorageInfo volume(folder);
    if (!volume.isValid() || !volume.isReady())
        return;  // nothing to measure (the write itself reports a full disk)
    // Writing 1,048,576 bytes needs 1,114,112 available.
    if (volume.bytesAvailable() < bytes + kReserveBytes)
        throw ClinicStorageInsufficient();
}

void DurableFileWrite::replace(const QString& target, QByteArrayView bytes)
{
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    requireFreeSpace(folder, bytes.size());
    const QString sibling = info.absoluteFilePath() + u'.' + ByteCodecs::hexEncode(SecureRandom::bytes(6))
        + QStringLiteral(".sealing");
    const QByteArray native = QFile::encodeName(sibling);
    // O_EXCL refuses a name that already exists, so two writers cannot share one sibling; mode
    // 0600 keeps it to its owner.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOSPC)
            throw ClinicStorageInsufficient();
        writeFailed();
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size());
    const int writeErrno = errno;
    // The flush must come before the rename, or a crash could leave the target's name on
    // incomplete bytes.
    ok = ok && ::fsync(fd) == 0;
    // The close runs even after a failed write, so the descriptor is not leaked.
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(native.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0;
    if (!ok) {
        ::unlink(native.constData());
        if (writeErrno == ENOSPC)
            throw ClinicStorageInsufficient();
        writeFailed();
    }
    NoReplaceFileMoves::syncDirectory(folder);
}
