/*
 * Builds the Drive and LAN services and the transports that start them, in dependency order. The
 * LAN link is either handed in or made here from the roster and device keys, and it must be in
 * place before compose builds the facade over it. Because the link exists before the facade, peer
 * callbacks reach the facade through an atomic slot that is null before compose sets it and again
 * once destruction begins. Device identity and the administrator role are read from the settings
 * at each call, not stored.
 */
#include "clinical_sync_services.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/lan/background_lan_startup.h"
#include "services/lan/lan_sync_link.h"
#include "services/lan/lan_sync_service.h"
#include "services/security/device_key_gateway.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/sync/sync_admission_roster.h"
#include "runtime/clock.h"
#include "services/lan/p2p_sync_manager.h"

#include <QDateTime>

namespace {

// Rethrows the stored exception to learn its type, and returns only that name so that no message
// text reaches the log. The pointer must not be null, since rethrowing a null one is undefined.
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

// Takes a ready link, or null for none. No crypto object and no local administrator check are set
// on this path.
ClinicalSyncServices::ClinicalSyncServices(ClinicalTransportAuthorization& authorization,
                                           ClinicalSyncTransports::LifecycleSource lifecycle,
                                           ClinicalSyncTransports::SettingReader settings, std::shared_ptr<LanSyncLink> lan)
    : _lan(std::move(lan))
{
    compose(authorization, std::move(lifecycle), std::move(settings));
}

// Each object is built from those made before it, so the order of the statements is fixed. The
// lifecycle source and the setting reader are moved into the transports at the end and are spent
// afterwards.
void ClinicalSyncServices::compose(ClinicalTransportAuthorization& authorization,
                                   ClinicalSyncTransports::LifecycleSource lifecycle,
                                   ClinicalSyncTransports::SettingReader settings)
{
    _driveAuth = std::make_unique<GoogleDriveAuthService>();
    _drive = std::make_unique<GoogleDriveSyncService>(authorization, *_driveAuth);
    _p2p = std::make_unique<P2PSyncManager>(authorization, _lan,
                                            [] { return QDateTime::currentDateTime().toString(Qt::ISODateWithMs); });
    // From here a connecting peer finds the facade; one that connects earlier is passed over by
    // the null check in onPeerConnected.
    _p2pSlot = _p2p.get();
    P2PSyncManager* p2p = _p2p.get();
    // Both lambdas hold the bare facade pointer. Members are destroyed in reverse order of
    // declaration, so the start-up object goes before the facade it points to.
    _lanStartup = std::make_unique<BackgroundLanStartup>(
        authorization, [p2p](const QString& group) { p2p->initialize(group); }, [p2p] { p2p->dispose(); },
        [](std::exception_ptr failure) {
            HV_DEBUG("[LAN] ", QStringLiteral("LAN startup failed; local work remains available. (") + failureType(failure)
                                   + QStringLiteral(")"));
        });
    _transports = std::make_unique<ClinicalSyncTransports>(std::move(lifecycle), std::move(settings), *_drive, *_lanStartup);
}

ClinicalSyncServices::~ClinicalSyncServices()
{
    // The LAN service's workers reach the facade: they are stopped and drained before it goes.
    _p2pSlot = nullptr;
    // An exception must not leave a destructor, so a failing dispose is swallowed and the members
    // are still destroyed.
    if (_lan) {
        try {
            _lan->dispose();
        } catch (...) {
        }
    }
}

namespace {

// Returns null unless both the roster and the device keys are given, and the facade is then built
// without a link. The crypto object is passed by reference; ClinicalSyncServices declares it ahead
// of the link, so it is destroyed after the link member.
std::shared_ptr<LanSyncLink> makeLanSyncService(ClinicalTransportAuthorization& authorization,
                                                const ClinicalSyncTransports::SettingReader& settings,
                                                const ClinicalSyncServices::LanParts& parts, const ProtocolV2Crypto& crypto,
                                                std::atomic<P2PSyncManager*>& p2pSlot)
{
    if (!parts.roster || !parts.deviceKeys)
        return nullptr;
    LanSyncService::Environment env;
    auto keys = parts.deviceKeys;
    env.identity = [settings, keys]() -> std::optional<LanSyncService::LocalIdentity> {
        // A missing setting and one made only of spaces both become an empty string, so a clinic
        // code of two spaces gives no identity, just like an absent one.
        const auto read = [&](const char* key) { return settings(QString::fromLatin1(key)).value_or(QString()).trimmed(); };
        LanSyncService::LocalIdentity identity;
        identity.registryDeviceId = read("registry_device_id");
        identity.localDeviceId = read("device_id");
        identity.clinicCode = read("clinic_code");
        if (identity.registryDeviceId.isEmpty() || identity.localDeviceId.isEmpty() || identity.clinicCode.isEmpty())
            return std::nullopt;
        // Reached only when all three settings are present, so an unregistered device does not ask
        // for its key bundle here.
        const DevicePublicKeyBundle bundle = keys->ensureKeyBundle();
        identity.signingKeyId = bundle.signingKeyId();
        identity.keyGeneration = bundle.keyGeneration();
        return identity;
    };
    // The facade is made after the service; the pass reaches it through this slot.
    std::atomic<P2PSyncManager*>* slot = &p2pSlot;
    env.onPeerConnected = [slot](const QString& peer, int protocol, std::function<bool(const JsonObject&)> send,
                                 std::function<bool()> current) {
        // The slot is loaded once and the local copy used, so the null check and the call see the
        // same pointer even if the destructor clears the slot in between. A protocol of 1 passes
        // false and 2 or above passes true.
        if (P2PSyncManager* p2p = slot->load())
            p2p->reconcileConnectedPeer(peer, protocol >= 2, std::move(current), std::move(send));
    };
    env.onMessage = [](const QString&, const JsonObject& message) {
        // Data messages are applied by the inbound path once it is connected; until then they are
        // only counted in the log by type, never by content.
        HV_DEBUG("", QStringLiteral("LanSync: message not handled [") + message.value(QStringLiteral("type")).toString().left(32)
                         + u']');
    };
    return std::make_shared<LanSyncService>(authorization, parts.roster, parts.deviceKeys, crypto,
                                            PointyCastleDeviceSignatureVerifier::instance(), Clock::system(), std::move(env),
                                            LanSyncService::Config{});
}

}  // namespace

// The crypto object is made in the initializer list because the link built in the body needs it.
ClinicalSyncServices::ClinicalSyncServices(ClinicalTransportAuthorization& authorization,
                                           ClinicalSyncTransports::LifecycleSource lifecycle,
                                           ClinicalSyncTransports::SettingReader settings, LanParts lan)
    : _crypto(std::make_unique<PointyCastleProtocolV2Crypto>())
{
    _lan = makeLanSyncService(authorization, settings, lan, *_crypto, _p2pSlot);
    if (lan.roster) {
        auto roster = lan.roster;
        // The lambda keeps its own copies of the roster and the setting reader, so moving the
        // reader into compose below does not affect it. An empty registry id answers false without
        // asking the roster.
        _localAdministrator = [roster, settings] {
            const QString self = settings(QStringLiteral("registry_device_id")).value_or(QString()).trimmed();
            return !self.isEmpty() && roster->isAdministrator(self);
        };
    }
    compose(authorization, std::move(lifecycle), std::move(settings));
    // Has to follow compose, which creates the facade. Without a roster the function handed over
    // is empty.
    _p2p->configureLocalAdministrator(_localAdministrator);
}
