#pragma once

#include "services/sync/sync_admission_peer.h"
#include "services/sync/sync_admission_peer_registry.h"

#include <QList>

// An immutable admission peer registry: the roster's peers (looked up by registry id or local
// alias), its key epoch and its authorization revision. An empty one admits every device (the
// inbound adapter's rule); transports that need a listed peer check `isEmpty` themselves.
class SyncAdmissionRosterPeers final : public SyncAdmissionPeerRegistry {
public:
    SyncAdmissionRosterPeers() = default;
    SyncAdmissionRosterPeers(QList<SyncAdmissionPeer> peers, std::int64_t keyEpoch, std::int64_t authorizationRevision);

    bool isEmpty() const { return _peers.isEmpty(); }
    const QList<SyncAdmissionPeer>& peers() const { return _peers; }
    const SyncAdmissionPeer* find(const QString& id) const;
    // The same peers (in order, with their keys and standing), key epoch and authorization revision.
    bool sameAs(const SyncAdmissionRosterPeers& other) const
    {
        return _peers == other._peers && _keyEpoch == other._keyEpoch && _authorizationRevision == other._authorizationRevision;
    }

    std::optional<QString> admit(const QString& deviceId) const override;
    int peerCount() const override { return int(_peers.size()); }
    bool admits(const QString& deviceId) const override { return !admit(deviceId).has_value(); }
    std::optional<Peer> peer(const QString& deviceId) const override;
    std::int64_t keyEpoch() const override { return _keyEpoch; }
    std::int64_t authorizationRevision() const override { return _authorizationRevision; }

private:
    QList<SyncAdmissionPeer> _peers;
    std::int64_t _keyEpoch = 0;
    std::int64_t _authorizationRevision = 0;
};
