#include "clinical_sync_services.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/lan/background_lan_startup.h"
#include "services/lan/lan_sync_link.h"
#include "services/lan/p2p_sync_manager.h"

#include <QDateTime>

namespace {

QString failureType(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvyraError& e) {
        return QString::fromLatin1(e.typeName());
    } catch (...) {
    }
    return QStringLiteral("unknown");
}

}  // namespace

ClinicalSyncServices::ClinicalSyncServices(ClinicalTransportAuthorization& authorization,
                                           ClinicalSyncTransports::LifecycleSource lifecycle,
                                           ClinicalSyncTransports::SettingReader settings, std::shared_ptr<LanSyncLink> lan)
    : _driveAuth(std::make_unique<GoogleDriveAuthService>()),
      _drive(std::make_unique<GoogleDriveSyncService>(authorization, *_driveAuth)),
      _p2p(std::make_unique<P2PSyncManager>(authorization, std::move(lan),
                                            [] { return QDateTime::currentDateTime().toString(Qt::ISODateWithMs); }))
{
    P2PSyncManager* p2p = _p2p.get();
    _lanStartup = std::make_unique<BackgroundLanStartup>(
        authorization, [p2p](const QString& group) { p2p->initialize(group); }, [p2p] { p2p->dispose(); },
        [](std::exception_ptr failure) {
            HV_DEBUG("[LAN] ", QStringLiteral("LAN startup failed; local work remains available. (") + failureType(failure)
                                   + QStringLiteral(")"));
        });
    _transports = std::make_unique<ClinicalSyncTransports>(std::move(lifecycle), std::move(settings), *_drive, *_lanStartup);
}

ClinicalSyncServices::~ClinicalSyncServices() = default;
