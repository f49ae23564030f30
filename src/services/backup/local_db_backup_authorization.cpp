/*
 * Binds a grant to the guard that issued it, so a later consume needs no arguments. request
 * authorizes over the digest of kDigestText and consume computes that digest again from the same
 * text, so both sides must keep using one constant, one action kind and one guard.
 */
#include "services/backup/local_db_backup_authorization.h"

#include "services/security/privileged_action_guard.h"

const char* const LocalDbBackupAuthorization::kDigestText = "clinic-file-backup";

LocalDbBackupAuthorization::LocalDbBackupAuthorization(PrivilegedActionGuard& guard, PrivilegedActionGrant grant)
    : _guard(guard), _grant(std::move(grant))
{
}

LocalDbBackupAuthorization LocalDbBackupAuthorization::request(PrivilegedActionGuard& guard)
{
    const QByteArray digest = guard.digestUtf8(QString::fromLatin1(kDigestText));
    return LocalDbBackupAuthorization(guard, guard.authorize(HighRiskActionKind::bulkPatientExport, digest,
                                                             QStringLiteral("file_backup"), QStringLiteral("clinic")));
}

QByteArray LocalDbBackupAuthorization::digest() const
{
    return _guard.digestUtf8(QString::fromLatin1(kDigestText));
}

void LocalDbBackupAuthorization::consume()
{
    _guard.consume(_grant, HighRiskActionKind::bulkPatientExport, digest());
}
