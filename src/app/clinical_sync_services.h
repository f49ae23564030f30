#pragma once

#include "app/clinical_sync_transports.h"

#include "runtime/json_value.h"
#include "services/lan/lan_file_transfer.h"
#include "services/lan/lan_sync_service.h"

#include <atomic>
#include <functional>
#include <memory>

class BackgroundLanStartup;
class Clock;
class ClinicalTransportAuthorization;
class DeviceKeyGateway;
class ProtocolV2Crypto;
class SyncAdmissionRoster;
class SyncAdmissionRosterReads;
class GoogleDriveAuthService;
class GoogleDriveSyncService;
class LanFileTransfer;
class LanHistoryAcks;
class LanSyncInbound;
class LanSyncLink;
class LocalDbService;
class P2PSyncManager;
class RegistryRuntimeHolders;

// The process's sync services in one place: Drive access and Drive sync, the LAN facade and its
// background start-up, and the two transports the runtime authorization starts and stops. This
// build has no Drive account connection: Drive access answers "not connected". Given the
// admission roster and the device keys, the LAN facade runs over the LAN sync service (the
// device's registry id, local id and clinic code are read from the settings at each start).
class ClinicalSyncServices {
public:
    // Start-up trace stages saying that this build has no Drive exchange and no LAN service.
    static constexpr const char* kDriveStage = "drive-sync-not-configured";
    static constexpr const char* kLanStage = "lan-sync-not-configured";

    ClinicalSyncServices(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                         ClinicalSyncTransports::SettingReader settings, std::shared_ptr<LanSyncLink> lan = nullptr);
    struct LanParts {
        std::shared_ptr<SyncAdmissionRoster> roster;
        std::shared_ptr<DeviceKeyGateway> deviceKeys;
        // The clinic database: peers' messages apply to it, and connected peers are sent its
        // history. None: messages are only logged and no history is sent.
        LocalDbService* database = nullptr;
        // Reads the roster from the registry (refreshSyncAdmissionRoster); none: never read.
        std::function<bool()> refreshRoster;
        // Filled in by the composition from refreshRoster (what LAN asks for a read).
        std::shared_ptr<SyncAdmissionRosterReads> rosterReads;
        // The LAN service's ports, addresses and timers (the standard ones by default) and its
        // clock (the system clock when null).
        LanSyncService::Config config;
        const Clock* clock = nullptr;
        // Diagnostics: sees each sealed message from a peer before it is handled.
        std::function<void(const QString& peerId, const JsonObject& message)> observeMessage;
    };
    // The program's roster read: the registry's snapshot watermark through the registry runtime
    // in `holders` (when one is configured), signed with the device keys, offered to `roster`.
    static std::function<bool()> registryRosterRefresh(LocalDbService& db, RegistryRuntimeHolders& holders,
                                                       std::shared_ptr<SyncAdmissionRoster> roster,
                                                       std::shared_ptr<DeviceKeyGateway> deviceKeys);
    // The program's composition: LAN sync over the roster and the device keys.
    ClinicalSyncServices(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                         ClinicalSyncTransports::SettingReader settings, LanParts lan);
    ~ClinicalSyncServices();

    GoogleDriveAuthService& driveAuth() const { return *_driveAuth; }
    GoogleDriveSyncService& drive() const { return *_drive; }
    P2PSyncManager& p2p() const { return *_p2p; }
    BackgroundLanStartup& lanStartup() const { return *_lanStartup; }
    ClinicalTransports& transports() const { return *_transports; }

    // The roster reads every transport admits through (made with the program's roster read;
    // null without one): a read at every confirmation of the transport lease, when a peer, a
    // pulse or an event names a device the roster does not know, and on their schedule; LAN asks
    // through them too. Each change of the roster's peers makes the events held as
    // "admission_unknown_device" due for their retry at once.
    const std::shared_ptr<SyncAdmissionRosterReads>& rosterReads() const { return _rosterReads; }

    // The LAN sync service when this composition has one (null otherwise).
    const std::shared_ptr<LanSyncLink>& lan() const { return _lan; }
    // Where a peer's "sync_pulse" goes (Drive's handleExternalSyncPulse, filled in by Drive's
    // wiring); until then pulses are dropped with a log code.
    void configureSyncPulseHandler(std::function<void(const JsonObject& pulse)> handler);
    // Where a peer's "MEDIA_SYNC" and "MEDIA_REQUEST" go (MediaSignalingService's
    // handlePeerMedia, filled in where media recovery is composed); until then they are dropped
    // with a log code.
    void configureMediaHandler(std::function<void(const JsonObject& message)> handler);
    // The media side of the LAN file transfer (what may be served, what is wanted, where a
    // received file is published), filled in where media recovery is composed; until then no
    // file is offered, served or taken.
    void configureFileMedia(LanFileTransfer::Media media);
    // The LAN file transfer when this composition has a LAN service (null otherwise).
    const std::shared_ptr<LanFileTransfer>& files() const { return _files; }

private:
    void compose(ClinicalTransportAuthorization& authorization, ClinicalSyncTransports::LifecycleSource lifecycle,
                 ClinicalSyncTransports::SettingReader settings);

    std::unique_ptr<ProtocolV2Crypto> _crypto;
    ClinicalTransportAuthorization* _authorization = nullptr;
    int _confirmationListener = 0;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    int _rosterListener = 0;
    std::shared_ptr<SyncAdmissionRosterReads> _rosterReads;
    std::atomic<P2PSyncManager*> _p2pSlot{nullptr};
    std::atomic<GoogleDriveSyncService*> _driveSlot{nullptr};
    std::function<bool()> _localAdministrator;
    std::shared_ptr<LanSyncLink> _lan;
    std::shared_ptr<LanSyncInbound> _inbound;
    std::shared_ptr<LanHistoryAcks> _acks;
    // After the LAN service: it goes first, once the service has been disposed.
    std::shared_ptr<LanFileTransfer> _files;
    std::unique_ptr<GoogleDriveAuthService> _driveAuth;
    std::unique_ptr<GoogleDriveSyncService> _drive;
    std::unique_ptr<P2PSyncManager> _p2p;
    std::unique_ptr<BackgroundLanStartup> _lanStartup;
    std::unique_ptr<ClinicalSyncTransports> _transports;
};
