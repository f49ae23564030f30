#pragma once

#include "runtime/json_value.h"

#include <QHash>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <mutex>

class LanHistoryAcks;
class LocalDbService;
class SyncAdmissionRoster;
class SyncEventRecord;

// What a LAN peer's sealed messages do on this device, one message at a time (the LAN service
// runs them in order on its inbound worker):
//  - SYNC_EVENT of "sync_v2_only" (exactly type, event_type, payload, timestamp and
//    sync_event_v2, else "invalid_v2_envelope") and SYNC_EVENT_BATCH (decoded on the worker
//    "lan-batch-decode" from 65,536 bytes on; a batch out of shape, of more than 100 events or
//    2 MiB is quarantined whole) go through the inbound adapter with the LAN context: transport
//    lan, the session peer as the authenticated source (an event of another source is
//    "source_auth_mismatch"), the current roster as the admission registry. Bill events of a
//    peer that is not an administrator are quarantined "bill_authority_denied" unless they only
//    create new bills; the rest apply, each in its own transaction, with its quarantine row
//    under transport "lan" (source reference "lan:" + peer + ":" + event id or payload hash).
//  - Control: "sync_pulse" with a map payload goes to the pulse handler (Drive's), not waited
//    for; "drive_account_changed" from the device it names updates that device's row of
//    authorized_devices and announces "drive_account_changed" (a non-map payload is quarantined
//    "invalid_legacy_payload"); "device_list_update" is logged and dropped.
//  - Other protocol-1 SYNC_EVENT types go through the adapter's earlier-protocol path (with the
//    receive time); SYNC_HISTORY_STATUS is announced as the app event "SYNC_HISTORY_STATUS"
//    {status, exact_envelope_unavailable, peer_device_id}.
//  - SYNC_HISTORY_MARK is answered with SYNC_HISTORY_ACK (LanHistoryAcks): "short" when a data
//    message from that peer since its last mark was dropped unapplied.
//  - "MEDIA_SYNC" and "MEDIA_REQUEST" go to the media handler (MediaSignalingService's
//    handlePeerMedia), awaited before the next message, while the session is current; the tokened
//    file messages go to the file handler (the LAN file transfer) with their session; without a
//    handler they are dropped with a log code.
// A message whose session is no longer current (its fence) is dropped before it is applied.
// Logs carry codes, never record content.
class LanSyncInbound {
public:
    static constexpr qsizetype BatchDecodeWorkerBytes = 65'536;

    struct Outcome {
        int applied = 0;      // applied, stale or duplicate
        int quarantined = 0;  // refused with a quarantine row
        QString dropped;      // the code of a message dropped whole, or empty
    };

    LanSyncInbound(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster);
    ~LanSyncInbound();

    // Drive's handling of a sync pulse (GoogleDriveSyncService.handleExternalSyncPulse), called
    // on a worker of its own; none: pulses are dropped.
    void setSyncPulseHandler(std::function<void(const JsonObject& pulse)> handler);

    // Where a peer's "MEDIA_SYNC" and "MEDIA_REQUEST" go (MediaSignalingService.handlePeerMedia),
    // called on the inbound worker; none: they are dropped.
    void setMediaHandler(std::function<void(const JsonObject& message)> handler);

    // Where a peer's tokened file messages go (FILE_AVAILABLE, FILE_FETCH, FILE_CHUNK,
    // REQUEST_FILE: the LAN file transfer), with the session they came on; none: dropped.
    using FileHandler = std::function<void(const QString& peerId, quint64 session, const JsonObject& message,
                                           const std::function<bool(const JsonObject&)>& reply,
                                           const std::function<bool()>& sessionCurrent)>;
    void setFileHandler(FileHandler handler);

    // Where the answers of this device's own reconciliation passes go (SYNC_HISTORY_ACK).
    void setHistoryAcks(std::shared_ptr<LanHistoryAcks> acks);

    // `bytes`: the message's rough size on the wire (decides the batch worker); `reply` sends on
    // the message's session (the answer to a SYNC_HISTORY_MARK).
    Outcome handle(const QString& peerId, const JsonObject& message, qsizetype bytes,
                   const std::function<bool()>& sessionCurrent,
                   const std::function<bool(const JsonObject&)>& reply = {}, quint64 session = 0);

    // The thread name of the batch decode worker.
    static QString batchDecodeThreadName() { return QStringLiteral("lan-batch-decode"); }

private:
    Outcome applyEnvelopes(const QString& peerId, const QList<JsonObject>& envelopes, const JsonValue& timestamp,
                           const std::function<bool()>& sessionCurrent);
    Outcome applyLegacy(const QString& peerId, const QString& eventType, const JsonObject& payload,
                        const std::function<bool()>& sessionCurrent);
    Outcome driveAccountChanged(const QString& peerId, const JsonValue& payload);
    Outcome quarantineMessage(const QString& peerId, const QString& code, const JsonValue& message);

    LocalDbService& _db;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    Outcome handleData(const QString& peerId, const JsonObject& message, qsizetype bytes,
                       const std::function<bool()>& sessionCurrent);

    std::function<void(const JsonObject&)> _pulse;
    std::mutex _mediaMutex;
    std::function<void(const JsonObject&)> _media;
    FileHandler _files;
    std::shared_ptr<LanHistoryAcks> _acks;
    std::mutex _shortMutex;
    QHash<QString, bool> _short;  // peer -> a data message was dropped unapplied since its last mark
    QHash<QString, std::int64_t> _pageEvents;  // peer -> page events received since its last mark
    QThreadPool _decoder;
    QThreadPool _pulses;
};
