/*
 * Looks after the last private copy of a backup: the recorded identity and hash are compared with
 * the disk on demand, and the folder is removed by dispose or, failing that, by the destructor.
 * Once disposed, the assertions refuse.
 */
#include "services/backup/local_db_restore_internal_source.h"

#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/security/privileged_action_denied.h"

namespace {
[[noreturn]] void denied(const char* code) { throw PrivilegedActionDenied(QString::fromLatin1(code)); }
}  // namespace

LocalDbRestoreInternalSource::LocalDbRestoreInternalSource(QString folder, QString path, QString sha256,
                                                           RestoreFilesystemIdentity identity)
    : _folder(std::move(folder)), _path(std::move(path)), _sha256(std::move(sha256)), _identity(std::move(identity))
{
}

LocalDbRestoreInternalSource::~LocalDbRestoreInternalSource() { dispose(); }

void LocalDbRestoreInternalSource::assertStableFilesystemIdentity() const
{
    // No failure flag is requested here, so an identity that cannot be obtained for whatever
    // reason is reported as missing.
    if (_disposed || !RestoreFilesystemIdentity::of(_path))
        denied("restore_source_stage_missing");
    if (!LocalDbRestoreAuthorization::hasStableFilesystemIdentity(_path) || !_identity.matches(_path))
        denied("restore_source_identity_changed");
}

void LocalDbRestoreInternalSource::assertStableContent() const
{
    assertStableFilesystemIdentity();
    // The identity is asserted on both sides of the hash, so a file swapped during the read is
    // refused even if the bytes read were right.
    const QString hash = LocalDbRestoreSource::sha256File(_path);
    assertStableFilesystemIdentity();
    if (hash != _sha256)
        denied("restore_source_identity_changed");
}

bool LocalDbRestoreInternalSource::hasStableFilesystemIdentity() const
{
    try {
        assertStableFilesystemIdentity();
        return true;
    } catch (const PrivilegedActionDenied&) {
        return false;
    }
}

void LocalDbRestoreInternalSource::dispose()
{
    if (_disposed)
        return;
    // Set before the removal, so a later call, the destructor's included, leaves the folder alone.
    _disposed = true;
    LocalDbRestoreStagedSource::removeFolder(_folder);
}
