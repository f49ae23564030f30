#pragma once

#include "services/backup/restore_filesystem_identity.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

class LocalDbRestoreStagedSource;

// The backup file an administrator picked, pinned by three things at once: its canonical path,
// the SHA-256 of its content and its filesystem identity (taken before hashing and proven equal
// after). The privileged grant of the restore is bound to a digest of all three. Every refusal
// is PrivilegedActionDenied with its code.
class LocalDbRestoreSource {
public:
    using ChunkObserver = std::function<void(qint64 bytesSoFar)>;

    // "restore_path_invalid", "restore_source_missing", "restore_source_identity_changed".
    static std::shared_ptr<const LocalDbRestoreSource> capture(const QString& path);

    const QString& path() const { return _path; }
    const QString& sha256() const { return _sha256; }
    const RestoreFilesystemIdentity& identity() const { return _identity; }
    qint64 size() const { return _identity.size; }
    // SHA-256 of "clinic-file-restore|<path>|content:<sha256>|identity:<fingerprint>".
    QByteArray authorizationDigest() const;

    // The private copy "source.hvdb" in a new "clinic_restore_stage_" folder of the system
    // temporary folder, proven equal to what was captured. ClinicStorageInsufficient when the
    // temporary volume has less free space than the file; PrivilegedActionDenied
    // "restore_source_missing" / "restore_source_identity_changed" otherwise. Nothing stays behind
    // on failure.
    std::unique_ptr<LocalDbRestoreStagedSource> stage() const;

    // The file's identity now: a regular, link-free file ("restore_source_missing",
    // "restore_source_identity_changed").
    static RestoreFilesystemIdentity captureRegularIdentity(const QString& path);
    // Streamed SHA-256; a read failure is "restore_source_identity_changed".
    static QString sha256File(const QString& path);
    // Called after every chunk the restore's private copies write (tests slow a copy there).
    static void setCopyChunkObserver(ChunkObserver observer);
    static ChunkObserver copyChunkObserver();
    // Removes "clinic_restore_stage_" and "clinic_restore_internal_" folders a crashed restore
    // left in the temporary folder: those made before this process started and untouched for an
    // hour (another process may be restoring). Answers how many went.
    static int removeLeftoverFolders(const QString& temporaryFolder = QString());

private:
    LocalDbRestoreSource(QString path, QString sha256, RestoreFilesystemIdentity identity)
        : _path(std::move(path)), _sha256(std::move(sha256)), _identity(std::move(identity))
    {
    }

    QString _path;
    QString _sha256;
    RestoreFilesystemIdentity _identity;
};
