/*
 * Wraps a roster and passes each question on to it except admit(), which refuses nothing. Without
 * a roster the answers are zero, false or no peer.
 */
#include "services/sync/sync_admission_deferred_peers.h"

SyncAdmissionDeferredPeers::SyncAdmissionDeferredPeers(std::shared_ptr<const SyncAdmissionPeerRegistry> roster)
    : _roster(std::move(roster))
{
}

// No refusal code means admitted. admits() still gives the roster's own answer, so the two can
// differ for one device.
std::optional<QString> SyncAdmissionDeferredPeers::admit(const QString&) const { return std::nullopt; }

int SyncAdmissionDeferredPeers::peerCount() const { return _roster ? _roster->peerCount() : 0; }

bool SyncAdmissionDeferredPeers::admits(const QString& deviceId) const { return _roster && _roster->admits(deviceId); }

std::optional<SyncAdmissionDeferredPeers::Peer> SyncAdmissionDeferredPeers::peer(const QString& deviceId) const
{
    return _roster ? _roster->peer(deviceId) : std::nullopt;
}

std::int64_t SyncAdmissionDeferredPeers::keyEpoch() const { return _roster ? _roster->keyEpoch() : 0; }

std::int64_t SyncAdmissionDeferredPeers::authorizationRevision() const
{
    return _roster ? _roster->authorizationRevision() : 0;
}
