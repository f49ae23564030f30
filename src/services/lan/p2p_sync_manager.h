#pragma once

#include "runtime/json_value.h"
#include "runtime/listener_list.h"
#include "services/local_db/local_db_committed_event_sink.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class ClinicalTransportAuthorization;
class LanFileTransfer;
class LanSyncLink;
class SyncEventRecord;
struct SyncPeerReconciliationReport;

// The LAN facade: starts the clinic's LAN sync service once under the transport authorization
// in force, and sends discovery and sync pulses only while an authorization is current. With no
// LAN sync service (`link` null) it starts, discovers and reaches no device, and says so: a
// broadcast answers 0. Thread-safe.
class P2PSyncManager final : public LocalDbCommittedEventSink {
public:
    using LocalTime = std::function<QString()>;  // local ISO-8601 text for the message stamp
    // One exact reconciliation pass with a peer (the database service's), given the currency
    // check and the sender of the peer's session.
    using PeerReconciliation = std::function<SyncPeerReconciliationReport(
        const QString& peerDeviceId, std::function<bool()> isCurrent, std::function<bool(const JsonObject&)> send)>;

    P2PSyncManager(ClinicalTransportAuthorization& authorization, std::shared_ptr<LanSyncLink> link, LocalTime localTime);

    // Starts LAN sync once for the group under the current authorization; fails (after
    // disposing) when there is none or when it changed while starting.
    void initialize(const QString& clinicGroupId);
    void dispose();
    bool isInitialized() const;

    // One discovery broadcast when an authorization is current; otherwise nothing.
    void triggerDiscovery();
    // A "SYNC_EVENT" message with the event type, a copy of the payload and the local time to
    // every connected peer when an authorization is current; answers how many peers it reached.
    int broadcastUpdate(const QString& eventType, const JsonObject& payload);

    // Committed events for the connected peers, in commit order: an empty list does nothing;
    // under a current authorization a copy goes to the LAN service's push, otherwise the events
    // are dropped (peers catch up by reconciliation or Drive). Returns once they are queued or
    // dropped; never throws.
    void enqueueCommittedSyncEvents(const QList<SyncEventRecord>& events);
    // The database service's delivery of committed events: enqueueCommittedSyncEvents.
    void deliverCommittedEvents(const QList<SyncEventRecord>& events) override { enqueueCommittedSyncEvents(events); }

    // The authenticated peers connected now; 0 without a current authorization.
    int connectedPeerCount() const;
    // Access requests ({device_id, device_name}) of devices asking to join, heard from any
    // thread while LAN runs; forwarding stops at dispose.
    int subscribeAccessRequests(std::function<void(const JsonObject&)> listener);
    void unsubscribeAccessRequests(int handle);
    // Answers a device's access request ("authorized" or "denied") on its connection, only under
    // a current authorization, and "authorized" only from an administrator device. True when sent.
    bool sendAccessResponse(const QString& deviceId, const QString& status);
    // Whether this device is a clinic administrator now (the registry's standing).
    void configureLocalAdministrator(std::function<bool()> isAdministrator);

    void configurePeerReconciliation(PeerReconciliation reconcile);

    // Media files between peers (the LAN file transfer), each a no-op unless LAN runs under a
    // current authorization; each returns at once and never fails. A published file is offered
    // to every peer; a file a peer asked for is read, hashed, accounted for the backup and
    // offered; a missing file is asked for every 20 s until it arrives. An unsafe path is
    // dropped with a log code.
    void configureFileTransfer(std::shared_ptr<LanFileTransfer> files);
    void offerFileData(const QString& path, const QString& contentHash);
    void requestFileFromPeers(const QString& path);
    void broadcastFileData(const QString& path);
    // What the LAN service runs when an authorised peer has connected: a peer that takes
    // canonical batches is sent this device's exact history (pages, then one
    // SYNC_HISTORY_STATUS) while its session and the transport authorization are current, and
    // the pass's local status event is answered ({type "SYNC_HISTORY_STATUS", status
    // "complete", "peer_history_incomplete" or "interrupted", exact_envelope_unavailable}). A
    // peer that cannot is sent "peer_upgrade_required" with 0, once. Nothing without a current
    // authorization or a configured pass; a failed pass is logged and answers nothing.
    std::optional<JsonObject> reconcileConnectedPeer(const QString& peerDeviceId, bool takesCanonicalBatches,
                                                     std::function<bool()> sessionCurrent,
                                                     std::function<bool(const JsonObject&)> send);

    // The message a broadcast sends (exposed for its tests).
    static JsonObject syncEventMessage(const QString& eventType, const JsonObject& payload, const QString& timestamp);

private:
    bool authorizationCurrent() const;
    std::shared_ptr<LanFileTransfer> runningFiles() const;

    ClinicalTransportAuthorization& _authorization;
    std::shared_ptr<LanSyncLink> _link;
    LocalTime _localTime;
    std::mutex _lifecycleMutex;  // initialize and dispose, one at a time
    mutable std::mutex _mutex;   // the state below; never held while the link starts or stops
    std::optional<QString> _scope;
    PeerReconciliation _reconcile;
    std::set<QString> _upgradeNotified;
    std::function<bool()> _isAdministrator;
    std::shared_ptr<LanFileTransfer> _files;
    std::shared_ptr<ListenerList<const JsonObject&>> _accessListeners = std::make_shared<ListenerList<const JsonObject&>>();
};
