#pragma once

#include "services/media/media_backup_remote.h"
#include "services/security/active_epoch_key.h"

#include <QString>
#include <atomic>
#include <functional>
#include <mutex>

// The clinic's Drive media backup as a folder of drive-v4 objects (DriveObjectCrypto, kind
// media, one object per path named by the SHA-256 of the path), shared by the devices of a
// test clinic, with failure knobs and a hook run inside every download.
class FolderMediaBackupRemote final : public MediaBackupRemote {
public:
    FolderMediaBackupRemote(QString folder, ActiveEpochKey key);

    bool connected() const override { return isConnected.load(); }
    bool upload(const QString& relativePath, QByteArrayView plaintext) override;
    std::optional<SecureBuffer> download(const QString& relativePath) override;
    std::optional<SecureBuffer> downloadObject(const QString& objectId) override;

    QString objectFile(const QString& relativePath) const;
    static QString objectId(const QString& relativePath);
    // Stores arbitrary plaintext as the path's object (a wrong copy on Drive).
    void plant(const QString& relativePath, QByteArrayView plaintext);
    // Stores plaintext as the media object of a descriptor's object id.
    void plantObject(const QString& objectId, QByteArrayView plaintext);

    std::atomic<bool> isConnected{true};
    std::atomic<bool> refuseUploads{false};
    std::atomic<bool> failDownloads{false};
    std::atomic<int> uploads{0};
    std::atomic<int> downloads{0};
    std::function<void(const QString& relativePath)> duringDownload;

private:
    QString _folder;
    ActiveEpochKey _key;
    std::mutex _mutex;
};
