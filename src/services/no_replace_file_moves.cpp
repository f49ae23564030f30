/*
 * Moves and links files through direct system calls that refuse an existing target. rename tries
 * one atomic call first and falls back by entry type only when the flag is unsupported. Errors
 * come back as text, with nullopt meaning success.
 */
#include "services/no_replace_file_moves.h"

#include "runtime/state_error.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
// Supplies the flag where the system headers do not define it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {
QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray native(const QString& path) { return QFile::encodeName(path); }
}  // namespace

std::optional<QString> NoReplaceFileMoves::rename(const QString& from, const QString& to)
{
    const QByteArray a = native(from);
    const QByteArray b = native(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    // errno is copied at once, as later calls may overwrite it.
    const int error = errno;
    // Other errors, such as EEXIST for a taken target, are final and must not reach the fallback.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return errorText(error);
    // The file system cannot honour the flag.
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder takes the file branch and is
    // itself moved.
    if (::lstat(a.constData(), &st) != 0)
        return errorText(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::link(a.constData(), b.constData()) != 0)
            return errorText(errno);
        // If the old name cannot be removed, the new one is taken back so the file does not keep
        // two names. The first error is the one reported.
        if (::unlink(a.constData()) != 0) {
            const int unlinkError = errno;
            ::unlink(b.constData());
            return errorText(unlinkError);
        }
        return std::nullopt;
    }
    // Folders cannot be hard-linked, and a plain rename would silently replace an empty folder at
    // the target.
    if (entryExists(to))
        return errorText(EEXIST);
    if (::rename(a.constData(), b.constData()) != 0)
        return errorText(errno);
    return std::nullopt;
}

std::optional<QString> NoReplaceFileMoves::hardLink(const QString& from, const QString& to)
{
    if (::link(native(from).constData(), native(to).constData()) != 0)
        return errorText(errno);
    return std::nullopt;
}

void NoReplaceFileMoves::syncDirectory(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool NoReplaceFileMoves::entryExists(const QString& path)
{
    struct stat st {};
    if (::lstat(native(path).constData(), &st) == 0)
        return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist under this
    // name.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    // Not knowing whether a clinic file is there must never read as "it is not".
    throw StateError(QStringLiteral("clinic_file_status_unreadable"));
}
