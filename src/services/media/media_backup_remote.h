#pragma once

#include "runtime/secure_buffer.h"

#include "services/security/drive_media_descriptor.h"

#include <QByteArrayView>
#include <QList>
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
    // The descriptors the Drive media index holds for the path under the clinic's current Drive
    // binding, in ascending object id order; throws ClinicalTransportAuthorizationRequired when
    // the remote has Drive but the lease carries no Drive binding. A remote without an index has
    // none.
    virtual QList<DriveMediaDescriptor> indexedDescriptors(const QString& relativePath)
    {
        (void)relativePath;
        return {};
    }
};

// "No Drive account": nothing is uploaded and nothing can be fetched.
class NoDriveMediaBackupRemote final : public MediaBackupRemote {
public:
    bool connected() const override { return false; }
    bool upload(const QString&, QByteArrayView) override { return false; }
    std::optional<SecureBuffer> download(const QString&) override;
};
