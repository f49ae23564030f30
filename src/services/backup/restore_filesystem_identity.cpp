/*
 * Takes a snapshot of a directory entry with lstat and compares or prints it, so that a caller can
 * tell whether the entry looks different at a later time. Times are kept as whole microseconds,
 * and comparison is exact on every field.
 */
#include "services/backup/restore_filesystem_identity.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

std::optional<RestoreFilesystemIdentity> RestoreFilesystemIdentity::of(const QString& path, bool* failed)
{
    if (failed)
        *failed = false;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        // ENOTDIR, where a parent in the path is not a directory, counts as a missing entry like
        // ENOENT; EACCES, for one, sets failed.
        if (failed)
            *failed = errno != ENOENT && errno != ENOTDIR;
        return std::nullopt;
    }
    RestoreFilesystemIdentity identity;
    identity.kind = S_ISREG(st.st_mode)   ? QStringLiteral("file")
                    : S_ISLNK(st.st_mode) ? QStringLiteral("link")
                    : S_ISDIR(st.st_mode) ? QStringLiteral("directory")
                                          : QStringLiteral("other");
    identity.size = qint64(st.st_size);
    // Nanoseconds are truncated: 5 s and 1,999 ns give 5'000'001.
    identity.modified = qint64(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
    identity.changed = qint64(st.st_ctim.tv_sec) * 1'000'000 + st.st_ctim.tv_nsec / 1000;
    return identity;
}

bool RestoreFilesystemIdentity::matches(const QString& path) const
{
    const auto now = of(path);
    return now && *now == *this;
}

QString RestoreFilesystemIdentity::fingerprint() const
{
    return kind + QLatin1Char('|') + QString::number(size) + QLatin1Char('|') + QString::number(modified)
           + QLatin1Char('|') + QString::number(changed);
}
