#pragma once

#include "services/drive/google_drive_app_data_file.h"
#include "services/security/drive_media_descriptor.h"

#include <QString>
#include <functional>

class ClinicalTransportAuthorization;
class DriveSyncCipher;
class GoogleDriveBackupService;

// Reads and authenticates the sealed media descriptors in the clinic's Drive app-data folder:
// "media_descriptors/v1/<object id>.json", app properties "kind" = "drive_media_descriptor_v1"
// and "clinic_id", its content a drive-v4 mediaDescriptor object "media-descriptor/<object id>"
// of at most 15,020 bytes whose plain content is the descriptor's canonical JSON naming the same
// object id. Anything else is DriveObjectRejected; a lapsed lease or a missing epoch key passes
// on as itself. The plain bytes are wiped on every way out. Synchronous; any thread.
class DriveMediaDescriptorReader {
public:
    static constexpr qint64 kMaximumObjectBytes = 15'020;
    static constexpr const char* kKind = "drive_media_descriptor_v1";

    DriveMediaDescriptorReader(const DriveSyncCipher& cipher, GoogleDriveBackupService& client,
                               ClinicalTransportAuthorization& lease);

    // Every descriptor object of the clinic (trashed ones too), page by page, each given to the
    // visitor before the next is read.
    void discover(const QString& clinicId, const std::function<void(const DriveMediaDescriptor&)>& visitor);
    DriveMediaDescriptor readObservedFile(const QString& clinicId, const GoogleDriveAppDataFile& file);
    DriveMediaDescriptor read(const QString& driveFileId, const QString& objectId);

    static QString descriptorLabel(const QString& objectId);

private:
    const DriveSyncCipher& _cipher;
    GoogleDriveBackupService& _client;
    ClinicalTransportAuthorization& _lease;
};
