#pragma once

#include "services/drive/drive_media_descriptor_page.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <functional>
#include <optional>

class Database;

// Reads of the device's index of the clinic's Drive media objects (drive_media_index), for one
// clinic and one Drive binding (Google issuer, subject and binding generation). Every read runs
// the caller's currency check before and after it; a check that answers false, or a row that
// is not a valid media descriptor, fails the read (StateError "drive_media_index_stale",
// DriveObjectRejected).
class DriveMediaIndex {
public:
    static constexpr int kPageSize = 20;

    DriveMediaIndex() = delete;

    // The rows whose object id sorts after `afterObjectId` (from the start when none), ascending,
    // at most 20; the next cursor is the last object id given, only when a 21st row exists.
    static DriveMediaDescriptorPage descriptorPage(Database& db, const std::optional<QString>& afterObjectId,
                                                   const QString& clinicId, const std::function<bool()>& isCurrent,
                                                   const ClinicalDriveBindingIdentity& binding);
};
