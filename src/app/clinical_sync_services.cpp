/*
 * Builds the sync services, joins them with callbacks and takes them down again. A LAN message
 * goes from the LAN service to the inbound side, which hands file messages to the transfer and
 * pulses to Drive; a newly connected peer goes to the facade, which sends it history. Callbacks
 * that need a part built later read it through an atomic slot, null before that part exists and
 * again once destruction begins. The authorization, the database and the registry holders are
 * captured as plain pointers, so they must outlive what is built here.
 */
#include "app/clinical_sync_services.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "services/lan/background_lan_startup.h"
#include "services/lan/lan_history_acks.h"
#include "services/lan/lan_sync_inbound.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_peer_reconciliation.h"
#include "services/registry/registry_device_credential.h"
#include "services/registry/registry_roster_unavailable.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_snapshot_watermark_rpc.h"
#include "services/sync/sync_admission_roster_refresh.h"
#include "services/sync/sync_admission_roster_reads.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/lan/lan_sync_link.h"
#include "services/lan/lan_sync_service.h"
#include "services/security/device_key_gateway.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/sync/sync_admission_roster.h"
#include "runtime/clock.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/transport/clinical_transport_authorization.h"

#include <QDateTime>

namespace {

// Rethrows the stored failure so that the catch clauses can sort it by type: a HalvyraError gives
// its type name, a plain std::runtime_error gives "unknown". The pointer must not be null, as
// rethrow_exception requires.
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

// Takes a ready link, or null for a facade without LAN. No roster reads, inbound side or file
// transfer are made on this path, so the configure methods below do nothing.
ClinicalSyncServices::ClinicalSyncServices(ClinicalTransportAuthorization& authorization,
                                           ClinicalSyncTransports::LifecycleSource lifecycle,
                                           ClinicalSyncTransports::SettingReader settings, std::shared_ptr<LanSyncLink> lan)
    : _lan(std::move(lan))
{
    compose(authorization, std::move(lifecycle), std::move(settings));
}

// Last step of both constructors. _lan must be set before it, because the facade receives the link
// here. Each service is created before something takes a reference to it, and the members'
// declaration order destroys them the other way round.
void ClinicalSyncServices::compose(ClinicalTransportAuthorization& authorization,
                                   ClinicalSyncTransports::LifecycleSource lifecycle,
                                   ClinicalSyncTransports::SettingReader settings)
{
    _driveAuth = std::make_unique<GoogleDriveAuthService>();
    _drive = std::make_unique<GoogleDriveSyncService>(authorization, *_driveAuth);
    _driveSlot = _drive.get();
    _p2p = std::make_unique<P2PSyncManager>(authorization, _lan,
                                            [] { return QDateTime::currentDateTime().toString(Qt::ISODateWithMs); });
    _p2pSlot = _p2p.get();
    P2PSyncManager* p2p = _p2p.get();
    // Start and stop reach the facade through a plain pointer, which holds because _lanStartup is
    // declared after _p2p and so is destroyed first.
    _lanStartup = std::make_unique<BackgroundLanStartup>(
        authorization, [p2p](const QString& group) { p2p->initialize(group); }, [p2p] { p2p->dispose(); },
        [](std::exception_ptr failure) {
            HV_DEBUG("[LAN] ", QStringLiteral("LAN startup unavailable; local work remains available. (") + failureType(failure)
                                   + QStringLiteral(")"));
        });
    _transports = std::make_unique<ClinicalSyncTransports>(std::move(lifecycle), std::move(settings), *_drive, *_lanStartup);
}

// The order matters: callbacks first lose their targets, then the listeners are removed, then the
// LAN service stops, and the file transfer it drives is wound down last. The roster is shared and
// can outlive this object, so its listener, which holds a plain database pointer, must not be left
// behind.
ClinicalSyncServices::~ClinicalSyncServices()
{
    // The LAN service's workers reach the facade: they are stopped and drained before it goes.
    _p2pSlot = nullptr;
    _driveSlot = nullptr;
    if (_authorization && _confirmationListener)
        _authorization->removeConfirmationListener(_confirmationListener);
    if (_roster && _rosterListener)
        _roster->removeWriteListener(_rosterListener);
    // The reads' worker ends before what it reaches goes.
    _rosterReads.reset();
    if (_lan) {
        // An exception leaving a destructor would end the process, so a failed dispose is
        // swallowed and the file transfer is still wound down.
        try {
            _lan->dispose();
        } catch (...) {
        }
    }
    if (_files) {
        // This is the transfer's own reset, not the shared pointer's, so _files still points to it
        // for the wait. It comes after the dispose because the LAN service's ticks and messages
        // feed the transfer.
        _files->reset();
        _files->waitForIdle();
    }
}

namespace {

// Returns null unless both the roster and the device keys are present. The callbacks are used
// after this call has returned, so they copy what they need from the reference parameters; the
// slot is kept by address and belongs to the ClinicalSyncServices being built.
std::shared_ptr<LanSyncLink> makeLanSyncService(ClinicalTransportAuthorization& authorization,
                                                const ClinicalSyncTransports::SettingReader& settings,
                                                const ClinicalSyncServices::LanParts& parts, const ProtocolV2Crypto& crypto,
                                                std::atomic<P2PSyncManager*>& p2pSlot,
                                                const std::shared_ptr<LanSyncInbound>& inbound,
                                                const std::shared_ptr<LanFileTransfer>& files)
{
    if (!parts.roster || !parts.deviceKeys)
        return nullptr;
    LanSyncService::Environment env;
    auto keys = parts.deviceKeys;
    // Reads the settings on each call, so a device registered later gets its identity without a
    // rebuild. One missing or blank value gives none: with a clinic_code of two spaces the trim
    // leaves an empty string, and the function returns before a key bundle is asked for.
    env.identity = [settings, keys]() -> std::optional<LanSyncService::LocalIdentity> {
        const auto read = [&](const char* key) { return settings(QString::fromLatin1(key)).value_or(QString()).trimmed(); };
        LanSyncService::LocalIdentity identity;
        identity.registryDeviceId = read("registry_device_id");
        identity.localDeviceId = read("device_id");
        identity.clinicCode = read("clinic_code");
        if (identity.registryDeviceId.isEmpty() || identity.localDeviceId.isEmpty() || identity.clinicCode.isEmpty())
            return std::nullopt;
        const DevicePublicKeyBundle bundle = keys->ensureKeyBundle();
        identity.signingKeyId = bundle.signingKeyId();
        identity.keyGeneration = bundle.keyGeneration();
        return identity;
    };
    // The facade is made after the service; the pass reaches it through this slot.
    std::atomic<P2PSyncManager*>* slot = &p2pSlot;
    env.onPeerConnected = [slot](const QString& peer, int protocol, std::function<bool(const JsonObject&)> send,
                                 std::function<bool()> current) {
        // Null before the facade exists and during teardown; the answer is then true, the same as
        // for a peer with nothing to run again.
        P2PSyncManager* p2p = slot->load();
        if (!p2p)
            return true;
        // A peer below protocol 2 still goes through this call, with false as its second argument,
        // but its status is ignored. From protocol 2 on, only the status "complete" returns true;
        // no status or another value returns false.
        const std::optional<JsonObject> status =
            p2p->reconcileConnectedPeer(peer, protocol >= 2, std::move(current), std::move(send));
        if (protocol < 2)
            return true;  // told once to upgrade; nothing to run again
        return status && status->value(QStringLiteral("status")).toString() == QLatin1String("complete");
    };
    if (inbound) {
        auto observe = parts.observeMessage;
        env.onMessage = [inbound, observe](const QString& peer, const JsonObject& message, qsizetype bytes,
                                           std::function<bool()> current, std::function<bool(const JsonObject&)> reply,
                                           quint64 session) {
            if (observe)
                observe(peer, message);
            (void)inbound->handle(peer, message, bytes, current, reply, session);
        };
    } else {
        env.onMessage = [](const QString&, const JsonObject& message, qsizetype, std::function<bool()>,
                           std::function<bool(const JsonObject&)>, quint64) {
            HV_DEBUG("", QStringLiteral("LanSync: message not handled [")
                             + message.value(QStringLiteral("type")).toString().left(32) + u']');
        };
    }
    // Whatever LAN learns (a peer refused as unknown, a roster that is empty or old) asks the
    // process's roster reads, which rate-limit it.
    if (const std::shared_ptr<SyncAdmissionRosterReads> reads = parts.rosterReads)
        env.refreshRoster = [reads] {
            // The true that follows means the request was handed over, not that the roster has
            // been read.
            reads->reportUnknownDevice();
            return true;
        };
    else
        env.refreshRoster = parts.refreshRoster;
    if (files)
        env.onFileTick = [files] {
            try {
                files->tick();
            } catch (...) {
            }
        };
    return std::make_shared<LanSyncService>(authorization, parts.roster, parts.deviceKeys, crypto,
                                            PointyCastleDeviceSignatureVerifier::instance(),
                                            parts.clock ? *parts.clock : Clock::system(), std::move(env), parts.config);
}

}  // namespace

// Builds the roster reads, the inbound side and the file transfer first, since the LAN service
// copies them into its callbacks, then the service, then the facade over it. Each part depends on
// its own inputs: without a database there is no inbound side, yet the file transfer can still
// exist.
ClinicalSyncServices::ClinicalSyncServices(ClinicalTransportAuthorization& authorization,
                                           ClinicalSyncTransports::LifecycleSource lifecycle,
                                           ClinicalSyncTransports::SettingReader settings, LanParts lan)
    : _crypto(std::make_unique<PointyCastleProtocolV2Crypto>())
{
    _acks = std::make_shared<LanHistoryAcks>();
    _authorization = &authorization;
    if (lan.roster && lan.refreshRoster) {
        ClinicalTransportAuthorization* lease = &authorization;
        _rosterReads = std::make_shared<SyncAdmissionRosterReads>(lan.refreshRoster, lan.roster,
                                                                  [lease] { return lease->isAuthorized(); });
        // Must be set before makeLanSyncService runs, which prefers these reads to the bare
        // refreshRoster.
        lan.rosterReads = _rosterReads;
        // The registry confirmed this device (a gate pass, a renewal): the roster is read again.
        std::weak_ptr<SyncAdmissionRosterReads> weak = _rosterReads;
        _confirmationListener = authorization.addConfirmationListener([weak] {
            if (const auto reads = weak.lock())
                reads->requestRead();
        });
    }
    if (lan.roster && lan.database) {
        // A roster with other peers than before: what was refused as from an unknown device is
        // applied again now (the apply engine asks the new roster).
        _roster = lan.roster;
        LocalDbService* db = lan.database;
        _rosterListener = _roster->addWriteListener([db] {
            try {
                (void)db->inboundApply().retryAdmissionRefusals();
            } catch (...) {
                HV_DEBUG("", QStringLiteral("SyncAdmissionRoster: admission retries not scheduled"));
            }
        });
    }
    if (lan.database && lan.roster) {
        _inbound = std::make_shared<LanSyncInbound>(*lan.database, lan.roster);
        _inbound->setHistoryAcks(_acks);
    }
    if (lan.roster && lan.deviceKeys) {
        LanFileTransfer::Dependencies files;
        // The sessions of the LAN service made just below; this object outlives the transfer.
        files.sessions = [this] { return _lan ? _lan->connectedSessions() : QList<LanSyncLink::Session>{}; };
        ClinicalTransportAuthorization* lease = &authorization;
        files.lease = [lease]() -> std::optional<std::uint64_t> {
            // A throw from requireCurrent becomes an empty value, so the transfer sees a missing
            // lease as data and not as an exception.
            try {
                return lease->requireCurrent();
            } catch (...) {
                return std::nullopt;
            }
        };
        const Clock* clock = lan.clock ? lan.clock : &Clock::system();
        files.steadyMs = [clock] { return clock->monotonicMillis(); };
        // _crypto is declared first and so destroyed after the other members, which keeps this
        // pointer good while they are torn down.
        const ProtocolV2Crypto* crypto = _crypto.get();
        files.randomBytes = [crypto](qsizetype n) { return crypto->randomBytes(n); };
        _files = std::make_shared<LanFileTransfer>(std::move(files));
        if (_inbound) {
            std::weak_ptr<LanFileTransfer> weak = _files;
            _inbound->setFileHandler([weak](const QString& peer, quint64 session, const JsonObject& message,
                                            const std::function<bool(const JsonObject&)>& reply,
                                            const std::function<bool()>& current) {
                if (const auto transfer = weak.lock())
                    (void)transfer->handle(peer, session, message, reply, current);
            });
        }
    }
    // The settings reader is copied here and in the administrator check below, so both must come
    // before compose, which moves it away. _p2pSlot is still null at this point; compose fills it.
    _lan = makeLanSyncService(authorization, settings, lan, *_crypto, _p2pSlot, _inbound, _files);
    if (lan.roster) {
        auto roster = lan.roster;
        // Looked up on each call, so a later registration or roster change counts without a
        // rebuild. A device without a registry id is no administrator, and the roster is not
        // asked.
        _localAdministrator = [roster, settings] {
            const QString self = settings(QStringLiteral("registry_device_id")).value_or(QString()).trimmed();
            return !self.isEmpty() && roster->isAdministrator(self);
        };
    }
    compose(authorization, std::move(lifecycle), std::move(settings));
    // A sync pulse of another device: Drive pulls within 0-2 s (not awaited by the LAN path).
    std::atomic<GoogleDriveSyncService*>* drive = &_driveSlot;
    // Captures the slot and not the service, so a pulse that arrives during teardown finds null
    // and is dropped.
    configureSyncPulseHandler([drive](const JsonObject& pulse) {
        if (GoogleDriveSyncService* service = drive->load())
            service->handleExternalSyncPulse(pulse);
    });
    _p2p->configureLocalAdministrator(_localAdministrator);
    _p2p->configureFileTransfer(_files);
    if (LocalDbService* db = lan.database) {
        // The peer's progress moves on only over what it confirms it applied or quarantined.
        auto acks = _acks;
        // History goes out through a counting sender, and confirm reads the counter only when it
        // is called: if it stands at 12 by then, 12 is passed to acks->confirm. Confirm gets the
        // plain send, so its own messages bypass the counter.
        _p2p->configurePeerReconciliation(
            [db, acks](const QString& peer, std::function<bool()> isCurrent, std::function<bool(const JsonObject&)> send) {
                const LanHistoryAcks::CountingSender pages = LanHistoryAcks::counting(send);
                const auto events = pages.events;
                const auto confirm = [acks, peer, send, isCurrent, events] {
                    return acks->confirm(peer, send, isCurrent, events->load());
                };
                return LocalDbPeerReconciliation(*db).reconcileWithPeer(peer, isCurrent, pages.send, confirm);
            });
    }
}

// Without an inbound side the handler is discarded, not kept for later; the two methods below
// treat their argument the same way.
void ClinicalSyncServices::configureSyncPulseHandler(std::function<void(const JsonObject&)> handler)
{
    if (_inbound)
        _inbound->setSyncPulseHandler(std::move(handler));
}

void ClinicalSyncServices::configureFileMedia(LanFileTransfer::Media media)
{
    if (_files)
        _files->configureMedia(std::move(media));
}

void ClinicalSyncServices::configureMediaHandler(std::function<void(const JsonObject&)> handler)
{
    if (_inbound)
        _inbound->setMediaHandler(std::move(handler));
}

// The registry runtime is looked up at each fetch, so the callable can be made before the registry
// is opened; until then the fetch throws RegistryRosterUnavailable. Copies of the returned
// function share one refresh object.
std::function<bool()> ClinicalSyncServices::registryRosterRefresh(LocalDbService& db, RegistryRuntimeHolders& holders,
                                                                  std::shared_ptr<SyncAdmissionRoster> roster,
                                                                  std::shared_ptr<DeviceKeyGateway> deviceKeys)
{
    RegistryRuntimeHolders* held = &holders;
    LocalDbService* database = &db;
    auto refresh = std::make_shared<SyncAdmissionRosterRefresh>(
        [database](const QString& key) { return database->getSetting(key); }, std::move(roster), [held, deviceKeys](const QString& localDeviceId) {
            // Holding the shared pointer keeps the runtime alive through the fetch, even if the
            // holders let go of it meanwhile.
            const std::shared_ptr<RegistryRuntime> runtime = held->runtime();
            if (!runtime || runtime->isDisposed())
                throw RegistryRosterUnavailable(QStringLiteral("registry_roster_unavailable"));
            const RegistryRuntime::Services& services = runtime->services();
            const std::shared_ptr<SecureRegistryCredentialStore> credentials = services.credentials;
            const SupabaseRegistrySnapshotWatermarkRpc rpc(
                services.invoker,
                [credentials]() -> DefaultRegistrySessionRpc::Credential {
                    if (!credentials)
                        throw RegistryRosterUnavailable(QStringLiteral("registry_roster_unavailable"));
                    // This held is the device credential; it is not the holders pointer of the
                    // enclosing lambda, which is not captured here.
                    const RegistryDeviceCredential held = credentials->read();
                    return {held.deviceId, held.deviceSecretText()};
                },
                services.tokenVerifier, deviceKeys);
            return rpc.fetch(localDeviceId);
        });
    return [refresh] { return refresh->refreshSyncAdmissionRoster(); };
}
