#pragma once

#include "services/drive/google_drive_delete_outcome.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <functional>

class ClinicalTransportAuthorization;
class Database;
class GoogleDriveBackupService;

// Erasure of one media path's Drive copies that the Drive media index knows of: for each indexed
// descriptor of the path, the opaque media object "encrypted_media/v4/<id>.json" and then its
// descriptor "media_descriptors/v1/<id>.json" are deleted, and only when both are gone (or were
// never there) is the index row forgotten, so a failure part-way leaves the row for the next
// drain. Every step runs only while the caller's own context holds, the lease is the one taken
// at the start and the lease's Drive binding is the given one. Synchronous; any thread.
class DriveIndexedMediaErasure {
public:
    // Throws when the caller's context (its database binding, its lease) is no longer current.
    using Check = std::function<void()>;

    DriveIndexedMediaErasure() = delete;

    static QString mediaObjectName(const QString& objectId);
    static QString descriptorObjectName(const QString& objectId);

    // authorityUnavailable or accountMismatch when the lease lapses or changes binding, the first
    // outcome of a Drive deletion that is not deletedOrAbsent, retryableFailure for any other
    // failure (the caller's check, a malformed row, a row that could not be forgotten).
    static GoogleDriveDeleteOutcome eraseIndexedDriveMedia(const QString& clinicId, const Check& callerCheck,
                                                           const ClinicalDriveBindingIdentity& binding, Database& index,
                                                           const QString& relativePath, GoogleDriveBackupService& client,
                                                           ClinicalTransportAuthorization& lease);

    // The erasure drainer's delete of one queued locator: the path's locator copies first
    // (GoogleDriveBackupService::deleteMediaForEntry), then the indexed objects of every clinic id
    // the index holds for the path under the binding. A clinic id that is not a canonical one or
    // not accepted by `accepted` refuses the whole entry (rejected) before any request.
    // `continuity` throws ClinicalTransportAuthorizationRequired once the store's database,
    // lifecycle or lease binding moved; it is run before and after every step. Throws without a
    // current lease.
    static GoogleDriveDeleteOutcome deleteRemoteMediaIncludingIndex(
        Database& db, const QString& relativePath, const QString& locator, const ClinicalDriveBindingIdentity& binding,
        const Check& continuity, const std::function<bool(const QString& clinicId)>& accepted,
        GoogleDriveBackupService& client, ClinicalTransportAuthorization& lease, const QStringList& moreNames = {});
};
