#pragma once

#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QString>
#include <memory>

class LocalDbRestoreSource;
class PrivilegedActionGuard;

// Proof that an administrator authorised the restore of one captured source: the source's
// canonical path, the presence-confirmed grant (kind restoreSnapshot, bound to the source's
// authorization digest) and the very source object it was issued for. Refusals are
// PrivilegedActionDenied with their codes.
class LocalDbRestoreAuthorization {
public:
    // "restore_authorization_mismatch" when the paths differ or the grant's digest is not the
    // source's.
    static LocalDbRestoreAuthorization fromGrant(const QString& path, PrivilegedActionGrant grant,
                                                 std::shared_ptr<const LocalDbRestoreSource> source,
                                                 PrivilegedActionGuard& guard);

    // Normalised absolute form; "restore_path_invalid" for an empty path or one holding NUL.
    static QString canonicalPathFor(const QString& path);
    // Both canonicalised, backslashes read as slashes, compared in lower case.
    static bool pathsEqual(const QString& a, const QString& b);
    // True when the path resolves to itself (no link on the way); false on any failure.
    static bool hasStableFilesystemIdentity(const QString& path);

    const QString& path() const { return _path; }
    const std::shared_ptr<const LocalDbRestoreSource>& source() const { return _source; }

    // Redeems the grant once for exactly this source object: "restore_authorization_mismatch"
    // (nothing redeemed) or the guard's "grant_invalid".
    void consumeForSource(const LocalDbRestoreSource& source);

private:
    LocalDbRestoreAuthorization(QString path, PrivilegedActionGrant grant,
                                std::shared_ptr<const LocalDbRestoreSource> source, QByteArray digest,
                                PrivilegedActionGuard& guard)
        : _path(std::move(path)), _grant(std::move(grant)), _source(std::move(source)), _digest(std::move(digest)),
          _guard(&guard)
    {
    }

    QString _path;
    PrivilegedActionGrant _grant;
    std::shared_ptr<const LocalDbRestoreSource> _source;
    QByteArray _digest;
    PrivilegedActionGuard* _guard;
};
