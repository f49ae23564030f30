/*
 * Starts and stops Drive and LAN sync by forwarding to two services held by reference, which must
 * outlive this object. Only the LAN start has conditions: a missing lifecycle throws and a failed
 * lease check passes its exception on, while a missing clinic group or a switched-off LAN returns
 * quietly.
 */
#include "app/clinical_sync_transports.h"

#include "app/drive_sync_wiring.h"

#include "runtime/text_utils.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/lan/background_lan_startup.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_unavailable.h"

ClinicalSyncTransports::ClinicalSyncTransports(LifecycleSource lifecycle, SettingReader settings,
                                               GoogleDriveSyncService& drive, BackgroundLanStartup& lan)
    : _lifecycle(std::move(lifecycle)), _settings(std::move(settings)), _drive(drive), _lan(lan)
{
}

void ClinicalSyncTransports::initializeDrive()
{
    _drive.initialize();
}

void ClinicalSyncTransports::initializeLan()
{
    // Asked anew at each start. An unset source is treated like one that returns null, and both
    // throw before the clinic group is read.
    const std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = _lifecycle ? _lifecycle() : nullptr;
    if (!lifecycle)
        throw RegistryAuthorizationUnavailable(QStringLiteral("the registry runtime was never configured at startup"));
    (void)lifecycle->requireFreshTransportLease();
    const std::optional<QString> group = _settings ? _settings(QStringLiteral("clinic_group_id")) : std::nullopt;
    if (!group || TextUtils::trim(*group).isEmpty())
        return;
    if (!DriveSyncWiring::lanSyncEnabled())
        return;  // LAN switched off for this process: the devices meet through Drive alone
    _lan.start(*group);
}

void ClinicalSyncTransports::stopLan()
{
    _lan.stop();
}

void ClinicalSyncTransports::stopDrive()
{
    _drive.dispose();
}
