#include "services/backup/clinic_composite_backup_file_output.h"

#include "runtime/durable_write_hook.h"
#include "runtime/background_lane.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/no_replace_file_moves.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

const QString ClinicCompositeBackupFileOutput::kFolderPrefix = QStringLiteral(".halvyra-backup-");

namespace {
constexpr qint64 kWritebackStretch = qint64(8) << 20;
// Direct writes: blocks of this size, at offsets and addresses aligned to kDirectAlign (a
// multiple of every logical block size in use).
constexpr qsizetype kDirectBlock = qsizetype(4) << 20;
constexpr quint64 kDirectBlocks = 8;
constexpr std::size_t kDirectAlign = 4096;

bool pwriteAll(int fd, const char* data, qsizetype size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

bool clearDirect(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    DurableWriteHook::note();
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

// A ring of aligned blocks: the caller fills one while the lane writes the ones before it, in
// order. When every block is still waiting for the disk (another program keeping the volume busy),
// the caller writes the block it filled through the page cache itself (a second descriptor
// without O_DIRECT), so a stall of the disk costs that block's copy instead of a wait.
struct ClinicCompositeBackupFileOutput::Direct {
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> blocks[kDirectBlocks];
    qint64 offsets[kDirectBlocks] = {};  // where each handed-over block goes
    int cachedFd = -1;  // the same file, through the page cache
    qsizetype filled = 0;  // bytes in the block being filled
    qint64 offset = 0;  // where the block being filled goes
    // Blocks handed to the lane and written by it; the block being filled is number `submitted`
    // of the ring. Guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    quint64 submitted = 0;
    quint64 written = 0;
    bool stopping = false;
    bool failed = false;
    bool direct = true;  // false once the volume refused a direct write: the rest is buffered
    // Declared last: it is stopped and waited for before anything else goes.
    BackgroundLane writer{QStringLiteral("backup-output-writer")};

    ~Direct()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        try {
            writer.wait();
        } catch (...) {
        }
        if (cachedFd >= 0)
            ::close(cachedFd);
    }
    static std::unique_ptr<Direct> make(int fd, const QByteArray& file)
    {
        auto d = std::make_unique<Direct>();
        for (auto& block : d->blocks) {
            void* p = nullptr;
            if (::posix_memalign(&p, kDirectAlign, size_t(kDirectBlock)) != 0)
                return nullptr;
            block.reset(static_cast<char*>(p));
        }
        d->cachedFd = ::open(file.constData(), O_WRONLY | O_CLOEXEC);
        if (d->cachedFd < 0)
            return nullptr;
        d->writer.start([d = d.get(), fd] { d->writeLoop(fd); });
        return d;
    }
    char* fillingBlock() { return blocks[submitted % kDirectBlocks].get(); }
    void writeLoop(int fd)
    {
        for (;;) {
            quint64 n = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || written < submitted; });
                if (stopping)
                    return;
                n = written;
            }
            const char* data = blocks[n % kDirectBlocks].get();
            const qint64 at = offsets[n % kDirectBlocks];
            bool ok = !direct || pwriteAll(fd, data, kDirectBlock, at);
            if (!ok && errno == EINVAL) {
                // A volume that takes O_DIRECT at open but not these writes: through the cache.
                direct = false;
                ok = true;
            }
            if (ok && !direct)
                ok = pwriteAll(cachedFd, data, kDirectBlock, at);
            {
                std::lock_guard lock(mutex);
                if (ok)
                    ++written;
                else
                    failed = true;
            }
            changed.notify_all();
            if (!ok)
                return;
        }
    }
    // Hands the full block to the lane, or writes it through the cache when no other is free.
    void submit()
    {
        {
            std::lock_guard lock(mutex);
            if (failed)
                throw StateError(QStringLiteral("backup_output_write_failed"));
            if (submitted + 1 - written < kDirectBlocks) {
                offsets[submitted % kDirectBlocks] = offset;
                ++submitted;
                offset += kDirectBlock;
                filled = 0;
                changed.notify_all();
                return;
            }
        }
        if (!pwriteAll(cachedFd, fillingBlock(), kDirectBlock, offset))
            throw StateError(QStringLiteral("backup_output_write_failed"));
        offset += kDirectBlock;
        filled = 0;
    }
    // Waits until every block handed over is written, stops the lane and writes the tail.
    void finish()
    {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return failed || written == submitted; });
            if (failed)
                throw StateError(QStringLiteral("backup_output_write_failed"));
            stopping = true;
        }
        changed.notify_all();
        writer.wait();
        if (!pwriteAll(cachedFd, fillingBlock(), filled, offset))
            throw StateError(QStringLiteral("backup_output_write_failed"));
    }
};

ClinicCompositeBackupFileOutput::ClinicCompositeBackupFileOutput() = default;

std::unique_ptr<ClinicCompositeBackupFileOutput> ClinicCompositeBackupFileOutput::create(const QString& destination,
                                                                                         StepObserver observer,
                                                                                         Writes writes)
{
    // A path is handed to the system as a zero-terminated string: one holding U+0000 would be
    // cut short there and the backup published under another name.
    if (destination.contains(QChar(u'\0')))
        throw FormatError(QStringLiteral("backup_path_invalid"));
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
    const QByteArray file = QFile::encodeName(out->_file);
    out->_fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out->_fd >= 0 && writes == Writes::direct) {
        // A volume without direct writes refuses the flag: the output stays buffered.
        const int flags = ::fcntl(out->_fd, F_GETFL);
        if (flags >= 0 && ::fcntl(out->_fd, F_SETFL, flags | O_DIRECT) == 0) {
            out->_direct = Direct::make(out->_fd, file);
            if (!out->_direct)
                clearDirect(out->_fd);
        }
    }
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
    if (_direct) {
        try {
            while (!bytes.isEmpty()) {
                const qsizetype take = std::min(kDirectBlock - _direct->filled, bytes.size());
                std::memcpy(_direct->fillingBlock() + _direct->filled, bytes.data(), size_t(take));
                _direct->filled += take;
                _written += take;
                bytes = bytes.sliced(take);
                if (_direct->filled == kDirectBlock)
                    _direct->submit();
            }
        } catch (...) {
            _failed = true;
            throw StateError(QStringLiteral("backup_output_write_failed"));
        }
        note(Step::written);
        return;
    }
    writeThrough(bytes);
    note(Step::written);
}

void ClinicCompositeBackupFileOutput::writeThrough(QByteArrayView bytes)
{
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
}

// Lands the blocks in flight and writes the tail (a direct write needs a whole block) through
// the page cache.
void ClinicCompositeBackupFileOutput::finishDirect()
{
    std::unique_ptr<Direct> direct = std::move(_direct);
    direct->finish();
}

void ClinicCompositeBackupFileOutput::commit(const std::function<void()>& checkBeforePublish, Flush flush)
{
    if (_closed || _failed || _fd < 0)
        throw StateError(QStringLiteral("backup_output_closed"));
    try {
        if (_direct)
            finishDirect();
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
    _direct.reset();  // waits for a write in flight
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
