#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <functional>

class SyncEventRecord;

// The clinic's LAN sync service as the P2P facade uses it: started for one clinic group, a
// discovery broadcast, one message to every connected peer (answers how many it was queued
// for), the authenticated peers connected now, the access requests of devices asking to join
// and the answer to one of them, and the end of the service. Each call is synchronous; a
// failure is an exception.
class LanSyncLink {
public:
    using AccessRequestHandler = std::function<void(const JsonObject& request)>;

    // One authenticated session: its peer, its number (unique while the service runs), the
    // sender on it (any thread; false when it is gone or its queue is full) and what waits in
    // its queue now.
    struct Session {
        QString peerId;
        quint64 id = 0;
        std::function<bool(const JsonObject&)> send;
        std::function<qint64()> queuedBytes;
        std::function<bool()> open;
    };

    virtual ~LanSyncLink() = default;
    virtual void start(const QString& clinicGroupId) = 0;
    virtual void sendDiscovery() = 0;
    virtual int sendToConnectedPeers(const JsonObject& message) = 0;
    virtual void dispose() = 0;
    virtual int connectedPeerCount() const { return 0; }
    // Sends each committed event (its canonical SYNC_EVENT) to every authenticated protocol-2
    // peer in order, stopping for a peer at the first event its queue cannot take; answers how
    // many peers were given all of them. Returns once the events are queued or dropped.
    virtual int broadcastCommittedSyncEvents(const QList<SyncEventRecord>& events)
    {
        (void)events;
        return 0;
    }
    // Writes {type "ACCESS_RESPONSE", status} on the asking device's connection while it is
    // still open; false when there is none.
    virtual bool sendAccessResponse(const QString& deviceId, const QString& status)
    {
        (void)deviceId;
        (void)status;
        return false;
    }
    // The authenticated sessions now; none without a current lease.
    virtual QList<Session> connectedSessions() const { return {}; }
    // Called (from any thread) with {device_id, device_name} for each access request; none to stop.
    virtual void setAccessRequestHandler(AccessRequestHandler handler) { (void)handler; }
};
