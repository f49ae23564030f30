#pragma once

#include "services/sync/sync_admission_peer_registry.h"

#include <memory>

// The admission roster as the inbound adapter sees it on a transport that leaves the admission
// of a v2 event's source to the apply engine: the adapter's own verdict admits every device, so
// that an event from a device the roster does not list yet reaches the engine, which refuses it
// as "admission_unknown_device" against the roster in force and holds it for a retry (applied
// once the roster lists its source). Everything else (the peers' keys for capability receipts,
// the epoch, the revision) is the roster's.
class SyncAdmissionDeferredPeers final : public SyncAdmissionPeerRegistry {
public:
    explicit SyncAdmissionDeferredPeers(std::shared_ptr<const SyncAdmissionPeerRegistry> roster);

    std::optional<QString> admit(const QString& deviceId) const override;
    int peerCount() const override;
    bool admits(const QString& deviceId) const override;
    std::optional<Peer> peer(const QString& deviceId) const override;
    std::int64_t keyEpoch() const override;
    std::int64_t authorizationRevision() const override;

private:
    std::shared_ptr<const SyncAdmissionPeerRegistry> _roster;
};
