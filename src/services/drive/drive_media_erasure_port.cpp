/*
 * Holds the Drive client and lease that erasure uses, and forwards deletions to them once they are
 * installed. The mutex guards just the two pointers: a deletion copies what it needs under the
 * lock and does its Drive work after releasing it. The index-aware deletion also pins the store's
 * database and lifecycle and passes on checks that tie the work to them.
 */
#include "services/drive/drive_media_erasure_port.h"

#include "services/drive/drive_indexed_media_erasure.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/media_backup_locator.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "storage/database.h"
#include "utils/identifier_validators.h"

void DriveMediaErasurePort::install(std::shared_ptr<GoogleDriveBackupService> client,
                                    ClinicalTransportAuthorization* authorization)
{
    std::lock_guard lock(_mutex);
    _client = std::move(client);
    _authorization = authorization;
}

// Does not wait for a deletion already under way, which goes on with the pointers it copied.
void DriveMediaErasurePort::clear()
{
    install(nullptr, nullptr);
}

// The lock is held during the call to the lease, so install and clear wait until it returns. The
// mutex is not recursive, so that call must not come back into this port.
std::optional<ClinicalDriveBindingIdentity> DriveMediaErasurePort::leaseBinding() const
{
    std::lock_guard lock(_mutex);
    if (!_authorization)
        return std::nullopt;
    return _authorization->driveBindingIdentity();
}

GoogleDriveDeleteOutcome DriveMediaErasurePort::deleteMediaForEntry(const QString& path, const QString& locator,
                                                                    const ClinicalDriveBindingIdentity& binding) const
{
    // The shared pointer copy keeps the client alive for the whole deletion, even if clear runs
    // meanwhile.
    std::shared_ptr<GoogleDriveBackupService> client;
    {
        std::lock_guard lock(_mutex);
        client = _client;
    }
    if (!client)
        return GoogleDriveDeleteOutcome::authorityUnavailable;
    return client->deleteMediaForEntry(path, locator, binding);
}

GoogleDriveDeleteOutcome DriveMediaErasurePort::deleteMediaIncludingIndex(LocalDbService& store, const QString& path,
                                                                          const QString& locator,
                                                                          const ClinicalDriveBindingIdentity& binding) const
{
    std::shared_ptr<GoogleDriveBackupService> client;
    // A plain pointer, unlike the client: copying it does not extend the lease object's life, so
    // its owner must keep it alive until running deletions end.
    ClinicalTransportAuthorization* authorization = nullptr;
    {
        std::lock_guard lock(_mutex);
        client = _client;
        authorization = _authorization;
    }
    if (!client || !authorization)
        return GoogleDriveDeleteOutcome::authorityUnavailable;
    // Both are held as shared pointers until the deletion returns, so their addresses cannot be
    // reused by new objects and the pointer comparisons in continuity stay reliable.
    const std::shared_ptr<const SyncBootstrapLifecycle> lifecycle = store.syncLifecycle().current();
    const std::shared_ptr<Database> db = store.database();
    if (!lifecycle || !db)
        return GoogleDriveDeleteOutcome::authorityUnavailable;
    const auto continuity = [&] {
        if (store.syncLifecycle().current() != lifecycle || store.database() != db)
            throw ClinicalTransportAuthorizationRequired();
    };
    // A clinic id counts as accepted when the lifecycle lists it directly or lists one of the
    // fingerprints derived from it. If the fingerprints cannot be derived, the answer is false, so
    // that clinic's objects are left alone.
    const auto accepted = [&](const QString& clinicId) {
        const QStringList& tenants = lifecycle->acceptedTenantNamespaces();
        if (tenants.contains(clinicId))
            return true;
        try {
            for (const QString& ns : IdentifierValidators::strictRegistryTenantIdentityForClinic(clinicId).allFingerprints())
                if (tenants.contains(ns))
                    return true;
        } catch (...) {
        }
        return false;
    };
    // The path's sealed name (this build's uploads) beside the names earlier builds gave it.
    QStringList moreNames;
    // The sealed name depends on both the path and the clinic code. If either is empty the list
    // stays empty and the deletion proceeds without that extra name.
    const QString code = store.getSetting(QStringLiteral("clinic_code")).value_or(QString()).trimmed();
    if (!code.isEmpty() && !path.isEmpty())
        moreNames.append(MediaBackupLocator::sealed(path, code));
    return DriveIndexedMediaErasure::deleteRemoteMediaIncludingIndex(*db, path, locator, binding, continuity, accepted,
                                                                     *client, *authorization, moreNames);
}
