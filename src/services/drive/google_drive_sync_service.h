#pragma once

#include "services/drive/drive_manual_sync_result.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class ClinicalTransportAuthorization;
class GoogleDriveAuthService;

// Drive event sync for the device: started by the runtime authorization under an active
// transport authorization, stopped by it and by every registry teardown. Started means allowed
// to sync; each sync asks Drive access first, so a device with no Drive account connected is
// started and simply has nothing to upload or pull. The Drive exchange itself (upload of the
// outbox, pull of other devices' events) is the `Exchange` handed in; without one a forced sync
// that got past Drive access fails with "Drive sync is not available in this build.".
class GoogleDriveSyncService {
public:
    using Exchange = std::function<DriveManualSyncResult()>;

    GoogleDriveSyncService(ClinicalTransportAuthorization& authorization, GoogleDriveAuthService& auth,
                           Exchange exchange = nullptr);

    // Needs an active transport authorization (ClinicalTransportAuthorizationRequired, after
    // revoking it, otherwise); a second call while started does nothing.
    void initialize();
    // Revokes the transport authorization and marks the service stopped.
    void dispose();
    bool isInitialized() const;

    // StateError "Drive sync is not initialized." when stopped, or when the transport
    // authorization it started under is no longer in force; StateError "Connect Google Drive
    // before syncing." without Drive access; the exchange's failure passes through.
    DriveManualSyncResult forceManualSync();

private:
    ClinicalTransportAuthorization& _authorization;
    GoogleDriveAuthService& _auth;
    Exchange _exchange;
    mutable std::mutex _mutex;
    std::optional<std::uint64_t> _generation;
};
