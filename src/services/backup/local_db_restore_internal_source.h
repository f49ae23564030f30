#pragma once

#include "services/backup/restore_filesystem_identity.h"

#include <QString>

// The copy a restore finally consumes ("authorized-source.hvdb" in a "clinic_restore_internal_"
// folder of the system temporary folder), owning its folder until disposed (or destroyed).
class LocalDbRestoreInternalSource {
public:
    LocalDbRestoreInternalSource(QString folder, QString path, QString sha256, RestoreFilesystemIdentity identity);
    ~LocalDbRestoreInternalSource();
    LocalDbRestoreInternalSource(const LocalDbRestoreInternalSource&) = delete;
    LocalDbRestoreInternalSource& operator=(const LocalDbRestoreInternalSource&) = delete;

    const QString& path() const { return _path; }
    const QString& sha256() const { return _sha256; }
    const QString& folder() const { return _folder; }
    qint64 size() const { return _identity.size; }

    // PrivilegedActionDenied "restore_source_stage_missing", "restore_source_identity_changed".
    void assertStableFilesystemIdentity() const;
    void assertStableContent() const;
    // False when the identity assertion refuses; other failures propagate.
    bool hasStableFilesystemIdentity() const;
    void dispose();

private:
    QString _folder;
    QString _path;
    QString _sha256;
    RestoreFilesystemIdentity _identity;
    bool _disposed = false;
};
