/*
 * Ties a grant to one captured backup file. fromGrant checks the path and digest first and keeps
 * them with the source object; consumeForSource repeats the checks on a freshly computed digest
 * before it hands the grant to the guard. Path comparison works on normalised text, while the
 * identity test asks the filesystem about links. The guard is kept as a plain pointer, so it has
 * to outlive the authorization.
 */
#include "services/backup/local_db_restore_authorization.h"

#include "runtime/secure_buffer.h"
#include "services/backup/local_db_restore_source.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {
// realpath follows links and needs the path to exist; when it fails the result is an empty
// optional, not an exception.
std::optional<QString> resolved(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return std::nullopt;
    return QDir::cleanPath(QFile::decodeName(buffer));
}
}  // namespace

QString LocalDbRestoreAuthorization::canonicalPathFor(const QString& path)
{
    if (path.isEmpty() || path.contains(QChar(0)))
        throw PrivilegedActionDenied(QStringLiteral("restore_path_invalid"));
    // Works on the text alone: a relative path is taken from the current directory and ".." is
    // folded without touching the disk, so "/a/../b" becomes "/b" even where /a is a link.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool LocalDbRestoreAuthorization::pathsEqual(const QString& a, const QString& b)
{
    QString x = canonicalPathFor(a);
    QString y = canonicalPathFor(b);
    x.replace(QLatin1Char('\\'), QLatin1Char('/'));
    y.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return x.toLower() == y.toLower();
}

bool LocalDbRestoreAuthorization::hasStableFilesystemIdentity(const QString& path)
{
    try {
        const QString canonical = canonicalPathFor(path);
        struct stat st {};
        // lstat does not follow a final link, so a dangling link still counts as present and is
        // then refused because realpath fails on it.
        if (::lstat(QFile::encodeName(canonical).constData(), &st) == 0) {
            const auto real = resolved(canonical);
            return real && pathsEqual(*real, canonical);
        }
        // A path that does not exist yet is judged by its parent folder.
        const QString parent = QFileInfo(canonical).absolutePath();
        if (QFileInfo::exists(parent)) {
            const auto real = resolved(parent);
            return real && pathsEqual(*real, parent);
        }
        return true;
    } catch (...) {
        return false;
    }
}

LocalDbRestoreAuthorization LocalDbRestoreAuthorization::fromGrant(const QString& path, PrivilegedActionGrant grant,
                                                                   std::shared_ptr<const LocalDbRestoreSource> source,
                                                                   PrivilegedActionGuard& guard)
{
    if (!source)
        throw PrivilegedActionDenied(QStringLiteral("restore_authorization_mismatch"));
    const QString canonical = canonicalPathFor(source->path());
    const QByteArray digest = source->authorizationDigest();
    if (!pathsEqual(path, canonical) || !SecureBuffer::constantTimeEquals(grant.digest, digest))
        throw PrivilegedActionDenied(QStringLiteral("restore_authorization_mismatch"));
    return LocalDbRestoreAuthorization(canonical, std::move(grant), std::move(source), digest, guard);
}

void LocalDbRestoreAuthorization::consumeForSource(const LocalDbRestoreSource& source)
{
    const QByteArray digest = source.authorizationDigest();
    // Compares addresses, so a second capture of the same file, equal in every field, is still
    // refused.
    if (&source != _source.get() || !pathsEqual(source.path(), _path)
        || !SecureBuffer::constantTimeEquals(_grant.digest, digest) || !SecureBuffer::constantTimeEquals(_digest, digest))
        throw PrivilegedActionDenied(QStringLiteral("restore_authorization_mismatch"));
    _guard->consume(_grant, HighRiskActionKind::restoreSnapshot, digest);
}
