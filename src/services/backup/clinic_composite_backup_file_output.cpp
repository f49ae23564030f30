#include "services/backup/clinic_composite_backup_file_output.h"

#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/no_replace_file_moves.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString ClinicCompositeBackupFileOutput::kFolderPrefix = QStringLiteral(".halvyra-backup-");

namespace {
constexpr qint64 kWritebackStretch = qint64(8) << 20;

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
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

// Copies from into a destination that this call creates (O_EXCL), flushed; on any failure
// the half-written destination (ours) is removed. EEXIST leaves the existing one alone.
bool copyExclusive(const QString& from, const QString& to, bool& existed)
{
    existed = false;
    const QByteArray toPath = QFile::encodeName(to);
    const int out = ::open(toPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        existed = errno == EEXIST;
        return false;
    }
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = writeAll(out, buffer.constData(), n);
    }
    if (in >= 0)
        ::close(in);
    ok = ok && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    if (!ok)
        ::unlink(toPath.constData());
    return ok;
}
}  // namespace

std::unique_ptr<ClinicCompositeBackupFileOutput> ClinicCompositeBackupFileOutput::create(const QString& destination,
                                                                                         StepObserver observer)
{
    std::unique_ptr<ClinicCompositeBackupFileOutput> out(new ClinicCompositeBackupFileOutput());
    out->_observer = std::move(observer);
    out->_destination = QFileInfo(destination).absoluteFilePath();
    const QString parent = QFileInfo(out->_destination).absolutePath();
    const QString folder = parent + QLatin1Char('/') + kFolderPrefix
        + QString::fromLatin1(SecureRandom::bytes(8).toHex());
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        throw StateError(QStringLiteral("backup_output_create_failed"));
    out->_folder = folder;
    out->_file = folder + QStringLiteral("/container");
    out->_fd = ::open(QFile::encodeName(out->_file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out->_fd < 0) {
        ::rmdir(QFile::encodeName(folder).constData());
        out->_folder.clear();
        out->_closed = true;
        throw StateError(QStringLiteral("backup_output_create_failed"));
    }
    return out;
}

ClinicCompositeBackupFileOutput::~ClinicCompositeBackupFileOutput()
{
    if (!_folder.isEmpty() || _fd >= 0)
        abort();
}

void ClinicCompositeBackupFileOutput::write(QByteArrayView bytes)
{
    if (_closed || _failed || _fd < 0)
        throw StateError(QStringLiteral("backup_output_closed"));
    if (!writeAll(_fd, bytes.data(), bytes.size())) {
        _failed = true;
        throw StateError(QStringLiteral("backup_output_write_failed"));
    }
    _written += bytes.size();
    if (_written - _writebackFrom >= kWritebackStretch) {
        // A hint only: a volume that does not take it is flushed by the fsync at commit alike.
        ::sync_file_range(_fd, _writebackFrom, _written - _writebackFrom, SYNC_FILE_RANGE_WRITE);
        _writebackFrom = _written;
    }
    note(Step::written);
}

void ClinicCompositeBackupFileOutput::commit(const std::function<void()>& checkBeforePublish, Flush flush)
{
    if (_closed || _failed || _fd < 0)
        throw StateError(QStringLiteral("backup_output_closed"));
    try {
        if (flush == Flush::deferred) {
            // A hint, as in write: the disk starts on the rest while the caller goes on.
            if (_written > _writebackFrom)
                ::sync_file_range(_fd, _writebackFrom, _written - _writebackFrom, SYNC_FILE_RANGE_WRITE);
            _writebackFrom = _written;
            const bool closed = ::close(_fd) == 0;
            _fd = -1;
            if (!closed)
                throw StateError(QStringLiteral("backup_output_flush_failed"));
        } else {
            const bool flushed = ::fsync(_fd) == 0;
            const bool closed = ::close(_fd) == 0;
            _fd = -1;
            if (!flushed || !closed)
                throw StateError(QStringLiteral("backup_output_flush_failed"));
            note(Step::flushed);
        }
        if (checkBeforePublish)
            checkBeforePublish();
        publishWithoutReplacement(flush);
        _closed = true;
    } catch (...) {
        _failed = true;
        throw;
    }
    cleanup();
    note(Step::published);
}

void ClinicCompositeBackupFileOutput::publishWithoutReplacement(Flush flush)
{
    const QString parent = QFileInfo(_destination).absolutePath();
    const auto published = [&] {
        note(Step::afterLink);
        if (flush == Flush::deferred)
            return;
        note(Step::beforeFolderSync);
        NoReplaceFileMoves::syncDirectory(parent);
    };
    note(Step::beforeLink);
    if (!NoReplaceFileMoves::hardLink(_file, _destination)) {
        published();
        return;
    }
    if (NoReplaceFileMoves::entryExists(_destination))
        throw StateError(QStringLiteral("backup_publication_failed"));
    // No hard links on this volume: a move that refuses an existing name, else an exclusive copy.
    if (!NoReplaceFileMoves::rename(_file, _destination)) {
        published();
        return;
    }
    bool existed = false;
    if (!NoReplaceFileMoves::entryExists(_destination) && copyExclusive(_file, _destination, existed)) {
        published();
        return;
    }
    throw StateError(QStringLiteral("backup_publication_failed"));
}

void ClinicCompositeBackupFileOutput::cleanup()
{
    if (!_file.isEmpty())
        ::unlink(QFile::encodeName(_file).constData());
    if (!_folder.isEmpty())
        ::rmdir(QFile::encodeName(_folder).constData());
    _file.clear();
    _folder.clear();
}

void ClinicCompositeBackupFileOutput::abort()
{
    _closed = true;
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    cleanup();
}

int ClinicCompositeBackupFileOutput::removeLeftovers(const QString& folder)
{
    int removed = 0;
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({kFolderPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        QDir leftover(dir.filePath(name));
        if (leftover.removeRecursively())
            ++removed;
    }
    return removed;
}
