#include "services/drive/google_drive_sync_service.h"

#include "runtime/state_error.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

GoogleDriveSyncService::GoogleDriveSyncService(ClinicalTransportAuthorization& authorization, GoogleDriveAuthService& auth,
                                               Exchange exchange)
    : _authorization(authorization), _auth(auth), _exchange(std::move(exchange))
{
}

void GoogleDriveSyncService::initialize()
{
    std::lock_guard lock(_mutex);
    if (_generation)
        return;
    try {
        _generation = _authorization.currentGeneration();
    } catch (...) {
        _authorization.revoke();
        throw;
    }
}

void GoogleDriveSyncService::dispose()
{
    std::lock_guard lock(_mutex);
    _authorization.revoke();
    _generation.reset();
}

bool GoogleDriveSyncService::isInitialized() const
{
    std::lock_guard lock(_mutex);
    return _generation.has_value();
}

DriveManualSyncResult GoogleDriveSyncService::forceManualSync()
{
    std::optional<std::uint64_t> generation;
    {
        std::lock_guard lock(_mutex);
        generation = _generation;
    }
    const QString notInitialized = QStringLiteral("Drive sync is not initialized.");
    if (!generation)
        throw StateError(notInitialized);
    try {
        _authorization.ensureCurrent(*generation);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        throw StateError(notInitialized);
    }
    if (!_auth.ensureAccessToken(false))
        throw StateError(QStringLiteral("Connect Google Drive before syncing."));
    if (!_exchange)
        throw StateError(QStringLiteral("Drive sync is not available in this build."));
    return _exchange();
}
