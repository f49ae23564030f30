/*
 * Keeps sealed media objects as files in one folder, so that instances given the same folder and
 * key read each other's uploads. A relative path is hashed to an id, which names the file and is
 * also passed to seal and open. Objects stored directly by id go into separately prefixed files,
 * so the two ways of storing do not meet. Both downloads read the file under the mutex and decrypt
 * after releasing it.
 */
#include "support/folder_media_backup_remote.h"

#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"
#include "services/security/drive_object_crypto.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

FolderMediaBackupRemote::FolderMediaBackupRemote(QString folder, ActiveEpochKey key)
    : _folder(std::move(folder)), _key(std::move(key))
{
    QDir().mkpath(_folder);
}

// The digest gives a name of 64 hex digits whatever the path's length, with none of the path's
// slashes in it, so all objects lie flat in the folder.
QString FolderMediaBackupRemote::objectId(const QString& relativePath)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(relativePath.toUtf8()));
}

QString FolderMediaBackupRemote::objectFile(const QString& relativePath) const
{
    return _folder + u'/' + objectId(relativePath) + QStringLiteral(".json");
}

// Takes no lock itself: upload calls it with _mutex held, and a std::mutex cannot be locked again
// by its owner.
void FolderMediaBackupRemote::plant(const QString& relativePath, QByteArrayView plaintext)
{
    const QByteArray sealed = DriveObjectCrypto().seal(_key, DriveObjectKind::media, objectId(relativePath), plaintext);
    QSaveFile out(objectFile(relativePath));
    // QSaveFile puts the data in place only at commit, so a failed or short write leaves any
    // earlier object as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(sealed) != sealed.size() || !out.commit())
        throw StateError(QStringLiteral("test_drive_write_failed"));
}

bool FolderMediaBackupRemote::upload(const QString& relativePath, QByteArrayView plaintext)
{
    // A refusal returns before anything is stored or counted; a write that fails throws out of
    // plant, also before the count.
    if (refuseUploads.load())
        return false;
    std::lock_guard lock(_mutex);
    plant(relativePath, plaintext);
    ++uploads;
    return true;
}

std::optional<SecureBuffer> FolderMediaBackupRemote::download(const QString& relativePath)
{
    ++downloads;
    // The hook runs before the mutex is taken, so it may call upload on this same object without
    // deadlock, and the read below then sees what it stored. The failure switch is tested after
    // it, so a hook can also turn that on.
    if (duringDownload)
        duringDownload(relativePath);
    if (failDownloads.load())
        throw StateError(QStringLiteral("test_drive_download_failed"));
    QByteArray sealed;
    {
        std::lock_guard lock(_mutex);
        QFile in(objectFile(relativePath));
        // No file means no backup of this path, which is an empty result and not an error.
        if (!in.exists())
            return std::nullopt;
        if (!in.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("test_drive_read_failed"));
        sealed = in.readAll();
    }
    return DriveObjectCrypto().open(sealed, _key, DriveObjectKind::media, objectId(relativePath));
}

void FolderMediaBackupRemote::plantObject(const QString& objectId, QByteArrayView plaintext)
{
    const QByteArray sealed = DriveObjectCrypto().seal(_key, DriveObjectKind::media, objectId, plaintext);
    std::lock_guard lock(_mutex);
    QSaveFile out(_folder + QStringLiteral("/object-") + objectId + QStringLiteral(".json"));
    if (!out.open(QIODevice::WriteOnly) || out.write(sealed) != sealed.size() || !out.commit())
        throw StateError(QStringLiteral("test_drive_write_failed"));
}

std::optional<SecureBuffer> FolderMediaBackupRemote::downloadObject(const QString& objectId)
{
    // Attempts are counted, including those that fail or find nothing. The duringDownload hook
    // takes a path and is not run for a download by id.
    ++downloads;
    if (failDownloads.load())
        throw StateError(QStringLiteral("test_drive_download_failed"));
    QByteArray sealed;
    {
        std::lock_guard lock(_mutex);
        QFile in(_folder + QStringLiteral("/object-") + objectId + QStringLiteral(".json"));
        if (!in.exists())
            return std::nullopt;
        if (!in.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("test_drive_read_failed"));
        sealed = in.readAll();
    }
    return DriveObjectCrypto().open(sealed, _key, DriveObjectKind::media, objectId);
}
