#pragma once

#include "services/backup/clinic_file_digest.h"
#include "services/backup/restore_filesystem_identity.h"

#include <QString>
#include <functional>
#include <memory>

class LocalDbRestoreInternalSource;

// A private copy of a restore source ("source.hvdb" in a "clinic_restore_stage_" folder of the
// system temporary folder), owning its folder until disposed (or destroyed).
class LocalDbRestoreStagedSource {
public:
    LocalDbRestoreStagedSource(QString folder, QString path, QString sha256, RestoreFilesystemIdentity identity);
    ~LocalDbRestoreStagedSource();
    LocalDbRestoreStagedSource(const LocalDbRestoreStagedSource&) = delete;
    LocalDbRestoreStagedSource& operator=(const LocalDbRestoreStagedSource&) = delete;

    const QString& path() const { return _path; }
    const QString& sha256() const { return _sha256; }
    const QString& folder() const { return _folder; }
    qint64 size() const { return _identity.size; }
    const RestoreFilesystemIdentity& identity() const { return _identity; }
    bool isDisposed() const { return _disposed; }

    // PrivilegedActionDenied "restore_source_stage_missing" (disposed or gone),
    // "restore_source_identity_changed" (a link, or changed).
    void assertStableFilesystemIdentity() const;
    // Stability, hash from disk, stability; the hash must be the recorded one.
    void assertStableContent() const;
    // The same test over a reading of the whole file that another step has just made (its digest
    // and length, as ClinicFileDigest gives them), when the stability was asserted before that
    // reading began: stability now, and the reading must be the recorded hash and length.
    void assertStableContentRead(const ClinicFileDigest::Result& reading) const;
    // The copy the restore consumes: "authorized-source.hvdb" in a "clinic_restore_internal_"
    // folder, proven equal to this one. PrivilegedActionDenied passes through; any other failure
    // is "restore_source_identity_changed"; nothing stays behind on failure.
    std::unique_ptr<LocalDbRestoreInternalSource> createInternalSnapshot() const;
    void dispose();

    // Streams from into a new file to, proving the count and the digest; checks, when given, run
    // once it is written (ClinicFileDigest::copyWithSha256, a scratch copy: not flushed). The
    // folder helpers of both private copies.
    static void copyProven(const QString& from, const QString& to, qint64 size, const QString& sha256,
                            const std::function<void()>& checks = {});
    static QString makePrivateFolder(const QString& prefix);
    static void removeFolder(const QString& folder);

private:
    QString _folder;
    QString _path;
    QString _sha256;
    RestoreFilesystemIdentity _identity;
    bool _disposed = false;
};
