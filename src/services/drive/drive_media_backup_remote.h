#pragma once

#include "services/drive/media_backup_crypto.h"
#include "services/media/media_backup_remote.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <functional>
#include <memory>
#include <mutex>

class ClinicalTransportAuthorization;
class DriveSyncCipher;
class GoogleDriveAccessProvider;
class GoogleDriveBackupService;

// The clinic's media backup objects in the Drive app-data folder: a media file's plain bytes
// sealed as a drive-v4 media object whose object id is "media/" + SHA-256 of its path, stored
// under the path's sealed name (MediaBackupLocator::sealed). Drive only ever sees the ciphertext
// and the sealed name. Reads also take the older forms: objects at the names earlier builds gave
// the path, and objects of the older media cipher. Installed into media recovery when the program starts and
// given its Drive parts once the registry runtime exists; without them it is not connected,
// uploads nothing and finds nothing. Synchronous; any thread.
class DriveMediaBackupRemote final : public MediaBackupRemote {
public:
    static constexpr qsizetype kMaximumPlainBytes = 15'728'640;

    struct Parts {
        std::shared_ptr<GoogleDriveBackupService> client;
        std::shared_ptr<const DriveSyncCipher> cipher;
        GoogleDriveAccessProvider* access = nullptr;
        ClinicalTransportAuthorization* authorization = nullptr;
        std::function<QString()> clinicCode;  // the stored clinic code ("" when none)
        // The Drive media index's descriptors of a path under a Drive binding and the clinic id
        // the Drive crypto is authorised for (none: the remote reads no index).
        std::function<QList<DriveMediaDescriptor>(const QString& clinicId, const ClinicalDriveBindingIdentity& binding,
                                                  const QString& relativePath)>
            indexDescriptors;
        std::function<QString()> authorizedClinicId;
    };

    // The program's one remote.

    void configure(Parts parts);

    bool connected() const override;
    bool upload(const QString& relativePath, QByteArrayView plaintext) override;
    // The path's object opened, whatever its plaintext's length (the caller bounds it); the
    // download itself is bounded by maximumSealedBytes().
    std::optional<SecureBuffer> download(const QString& relativePath) override;
    // The opaque media object "encrypted_media/v4/<object id>.json" that a media descriptor names,
    // opened as the media object "media/<object id>"; DriveObjectRejected for an object id that is
    // not a lower-case version-4 UUID or an object that is not a drive-v4 media object.
    std::optional<SecureBuffer> downloadObject(const QString& objectId) override;
    QList<DriveMediaDescriptor> indexedDescriptors(const QString& relativePath) override;

    static QString objectIdFor(const QString& relativePath);
    // The largest sealed object a download takes: the base64url text of the largest plaintext
    // with the envelope's fields.
    static qint64 maximumSealedBytes();

private:
    Parts parts() const;
    static QString requireClinicCode(const Parts& p, const char* action);

    mutable std::mutex _mutex;
    Parts _parts;
    MediaBackupCrypto _legacy;
};
