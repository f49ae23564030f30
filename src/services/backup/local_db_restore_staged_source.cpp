/*
 * Holds the first private copy of a backup and derives from it the second one. Both copies share
 * the folder helpers and copyProven, which passes bytes, count and digest through one streaming
 * copy. createInternalSnapshot runs from stability check to folder, copy, checks and a last
 * identity match, then gives the folder to the returned object. The assertions measure the disk
 * against what the constructor was given.
 */
#include "services/backup/local_db_restore_staged_source.h"

#include "services/backup/clinic_file_digest.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/security/privileged_action_denied.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <optional>

namespace {
[[noreturn]] void denied(const char* code) { throw PrivilegedActionDenied(QString::fromLatin1(code)); }
}  // namespace

LocalDbRestoreStagedSource::LocalDbRestoreStagedSource(QString folder, QString path, QString sha256,
                                                       RestoreFilesystemIdentity identity)
    : _folder(std::move(folder)), _path(std::move(path)), _sha256(std::move(sha256)), _identity(std::move(identity))
{
}

LocalDbRestoreStagedSource::~LocalDbRestoreStagedSource() { dispose(); }

QString LocalDbRestoreStagedSource::makePrivateFolder(const QString& prefix)
{
    // mkdtemp replaces the six X characters in place, which is why a writable buffer is needed,
    // and creates the folder with access for its owner only.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        denied("restore_source_identity_changed");
    return QFile::decodeName(pattern);
}

void LocalDbRestoreStagedSource::removeFolder(const QString& folder)
{
    // QDir reads an empty name as the current directory, so without this test a failed folder
    // creation would lead to deleting that directory's contents. The result of the removal is
    // ignored.
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
}

void LocalDbRestoreStagedSource::copyProven(const QString& from, const QString& to, qint64 size, const QString& sha256,
                                             const std::function<void()>& checks)
{
    const LocalDbRestoreSource::ChunkObserver observer = LocalDbRestoreSource::copyChunkObserver();
    // Both private copies are scratch: each later read of them is proven against the recorded
    // SHA-256, nothing durable is made from them unproven, and a crash leaves only a folder that
    // the next start sweeps. So neither waits for the disk.
    const ClinicFileDigest::Result copied =
        ClinicFileDigest::copyWithSha256(to, from, observer, checks, ClinicFileDigest::Flush::scratch);
    // Compares the copy's own result with the caller's expectation, so a source that grew, shrank
    // or changed since its hash was recorded is refused here.
    if (copied.bytes != size || copied.sha256 != sha256)
        denied("restore_source_identity_changed");
}

void LocalDbRestoreStagedSource::assertStableFilesystemIdentity() const
{
    if (_disposed || !RestoreFilesystemIdentity::of(_path))
        denied("restore_source_stage_missing");
    if (!LocalDbRestoreAuthorization::hasStableFilesystemIdentity(_path) || !_identity.matches(_path))
        denied("restore_source_identity_changed");
}

void LocalDbRestoreStagedSource::assertStableContent() const
{
    assertStableFilesystemIdentity();
    const QString hash = LocalDbRestoreSource::sha256File(_path);
    assertStableFilesystemIdentity();
    if (hash != _sha256)
        denied("restore_source_identity_changed");
}

void LocalDbRestoreStagedSource::assertStableContentRead(const ClinicFileDigest::Result& reading) const
{
    assertStableFilesystemIdentity();
    if (reading.bytes != size() || reading.sha256 != _sha256)
        denied("restore_source_identity_changed");
}

std::unique_ptr<LocalDbRestoreInternalSource> LocalDbRestoreStagedSource::createInternalSnapshot() const
{
    // Stands outside the try because no folder exists yet and a refusal has nothing to clean up.
    assertStableFilesystemIdentity();
    QString folder;
    try {
        folder = makePrivateFolder(QStringLiteral("clinic_restore_internal_"));
        const QString snapshot = folder + QStringLiteral("/authorized-source.hvdb");
        std::optional<RestoreFilesystemIdentity> first;
        // The staged copy's stability and the snapshot's own hash are proven once the snapshot
        // is written completely, when its identity is final.
        copyProven(_path, snapshot, size(), _sha256, [&] {
            // The staged file has just been read for the copy, so it is checked again to catch a
            // replacement made in the meantime.
            assertStableFilesystemIdentity();
            first = LocalDbRestoreSource::captureRegularIdentity(snapshot);
            const QString hash = LocalDbRestoreSource::sha256File(snapshot);
            const RestoreFilesystemIdentity second = LocalDbRestoreSource::captureRegularIdentity(snapshot);
            // Equal captures around the hash show that one unchanged file was read; size and hash
            // then tie it to the staged copy.
            if (!(*first == second) || first->size != size() || hash != _sha256)
                denied("restore_source_identity_changed");
        });
        if (!first || !first->matches(snapshot))
            denied("restore_source_identity_changed");
        // From here the returned object removes the folder. The name is passed as a copy, so the
        // handlers can still use it if construction throws.
        return std::make_unique<LocalDbRestoreInternalSource>(folder, snapshot, _sha256, *first);
    } catch (const PrivilegedActionDenied&) {
        removeFolder(folder);
        throw;
    } catch (...) {
        removeFolder(folder);
        denied("restore_source_identity_changed");
    }
}

void LocalDbRestoreStagedSource::dispose()
{
    if (_disposed)
        return;
    // path(), sha256() and the other getters keep answering after this, though the file behind
    // them is gone.
    _disposed = true;
    removeFolder(_folder);
}
