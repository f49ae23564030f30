#pragma once

#include "services/drive/google_drive_delete_outcome.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class ClinicalTransportAuthorization;
class GoogleDriveBackupService;
class LocalDbService;

// What patient erasure reaches of Drive, installed once the program's Drive client exists
// (the database's composition is built before it): the lease's Drive binding and the deletion
// of one media path's backup copies. Before installation there is no binding and a deletion is
// authorityUnavailable, so erasure rows wait for Drive instead of ending. The composition owns
// the program's one (the erasure's seams and Drive sync's wiring are given it); any thread.
class DriveMediaErasurePort {
public:
    void install(std::shared_ptr<GoogleDriveBackupService> client, ClinicalTransportAuthorization* authorization);
    void clear();

    std::optional<ClinicalDriveBindingIdentity> leaseBinding() const;
    GoogleDriveDeleteOutcome deleteMediaForEntry(const QString& path, const QString& locator,
                                                 const ClinicalDriveBindingIdentity& binding) const;
    // The same, and then the path's objects that the store's Drive media index lists, for every
    // clinic id there that the store's sync lifecycle accepts; the index rows go with them. Runs
    // only while the store keeps the database and lifecycle it started with.
    GoogleDriveDeleteOutcome deleteMediaIncludingIndex(LocalDbService& store, const QString& path, const QString& locator,
                                                       const ClinicalDriveBindingIdentity& binding) const;

private:
    mutable std::mutex _mutex;
    std::shared_ptr<GoogleDriveBackupService> _client;
    ClinicalTransportAuthorization* _authorization = nullptr;
};
