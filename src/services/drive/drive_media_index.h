#pragma once

#include "services/drive/drive_media_descriptor_page.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

class Database;

// The device's index of the clinic's Drive media objects (drive_media_index), for one clinic and
// one Drive binding (Google issuer, subject and binding generation). Every operation runs the
// caller's currency check before and after each database step; a check that answers false fails
// it with StateError "drive_media_index_stale", and a check may throw its own failure instead,
// which passes on. A row that is not a valid media descriptor, or a descriptor that breaks the
// index's rules, fails with DriveObjectRejected.
class DriveMediaIndex {
public:
    static constexpr int kPageSize = 20;
    static constexpr const char* kGoogleIssuer = "https://accounts.google.com";

    DriveMediaIndex() = delete;

    // The rows whose object id sorts after `afterObjectId` (from the start when none), ascending,
    // at most 20; the next cursor is the last object id given, only when a 21st row exists.
    static DriveMediaDescriptorPage descriptorPage(Database& db, const std::optional<QString>& afterObjectId,
                                                   const QString& clinicId, const std::function<bool()>& isCurrent,
                                                   const ClinicalDriveBindingIdentity& binding);

    // Every descriptor of the path for the clinic and binding, in ascending object id.
    static QList<DriveMediaDescriptor> descriptorsForPath(Database& db, const QString& clinicId,
                                                          const std::function<bool()>& isCurrent,
                                                          const ClinicalDriveBindingIdentity& binding,
                                                          const QString& relativePath);

    // Records a descriptor that Drive sync authenticated. An object id keeps the clinic, binding,
    // path and content it was first recorded with: admitting it again with the same values
    // changes nothing, with any other value it is refused and the stored row stays.
    static void importAuthenticatedDescriptor(Database& db, const QString& clinicId, const DriveMediaDescriptor& descriptor,
                                              const std::function<bool()>& isCurrent,
                                              const ClinicalDriveBindingIdentity& binding);

    // Removes the one row of a descriptor whose Drive objects are gone (its journal rows follow
    // through the schema's trigger); refused, deleting nothing, unless exactly that row went.
    static void forgetDeletedDescriptor(Database& db, const QString& clinicId, const DriveMediaDescriptor& descriptor,
                                        const std::function<bool()>& isCurrent,
                                        const ClinicalDriveBindingIdentity& binding);
};
