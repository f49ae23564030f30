#include "services/drive/drive_media_erasure_port.h"

#include "services/drive/google_drive_backup_service.h"
#include "services/transport/clinical_transport_authorization.h"

DriveMediaErasurePort& DriveMediaErasurePort::instance()
{
    static DriveMediaErasurePort port;
    return port;
}

void DriveMediaErasurePort::install(std::shared_ptr<GoogleDriveBackupService> client,
                                    ClinicalTransportAuthorization* authorization)
{
    std::lock_guard lock(_mutex);
    _client = std::move(client);
    _authorization = authorization;
}

void DriveMediaErasurePort::clear()
{
    install(nullptr, nullptr);
}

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
    std::shared_ptr<GoogleDriveBackupService> client;
    {
        std::lock_guard lock(_mutex);
        client = _client;
    }
    if (!client)
        return GoogleDriveDeleteOutcome::authorityUnavailable;
    return client->deleteMediaForEntry(path, locator, binding);
}
