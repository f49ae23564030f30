#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArrayView>
#include <QString>
#include <optional>

// The remote half of the clinic's encrypted media backup: the path's encrypted object in the
// Drive app-data folder. The Drive media backup of the Drive subsystem implements it; until a
// clinic has connected Drive the program's answer is NoDriveMediaBackupRemote.
class MediaBackupRemote {
public:
    virtual ~MediaBackupRemote() = default;
    // Whether the clinic has a Drive account connected for its media backup.
    virtual bool connected() const = 0;
    // Encrypts and stores the plaintext as the path's backup object; true when stored.
    virtual bool upload(const QString& relativePath, QByteArrayView plaintext) = 0;
    // The decrypted plaintext of the path's backup object, none when there is no object; throws
    // when the object cannot be fetched or opened.
    virtual std::optional<SecureBuffer> download(const QString& relativePath) = 0;
    // The decrypted plaintext of the Drive media object with this object id (the id a media
    // descriptor names), none when there is no such object; throws when it cannot be fetched or
    // opened. A remote that keeps no objects by id has none.
    virtual std::optional<SecureBuffer> downloadObject(const QString& objectId)
    {
        (void)objectId;
        return std::nullopt;
    }
};

// "No Drive account": nothing is uploaded and nothing can be fetched.
class NoDriveMediaBackupRemote final : public MediaBackupRemote {
public:
    bool connected() const override { return false; }
    bool upload(const QString&, QByteArrayView) override { return false; }
    std::optional<SecureBuffer> download(const QString&) override;
};
