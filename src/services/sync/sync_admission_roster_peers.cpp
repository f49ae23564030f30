/*
 * Answers device lookups by scanning a fixed peer list; the first peer that answers to the id
 * wins, and admission and peer details both rest on that lookup.
 */
#include "services/sync/sync_admission_roster_peers.h"

SyncAdmissionRosterPeers::SyncAdmissionRosterPeers(QList<SyncAdmissionPeer> peers, std::int64_t keyEpoch,
                                                   std::int64_t authorizationRevision)
    : _peers(std::move(peers)), _keyEpoch(keyEpoch), _authorizationRevision(authorizationRevision)
{
}

// The pointer aims into `_peers`, so it must not outlive this object.
const SyncAdmissionPeer* SyncAdmissionRosterPeers::find(const QString& id) const
{
    for (const SyncAdmissionPeer& p : _peers)
        if (p.answersTo(id))
            return &p;
    return nullptr;
}

std::optional<QString> SyncAdmissionRosterPeers::admit(const QString& deviceId) const
{
    if (_peers.isEmpty() || find(deviceId))
        return std::nullopt;
    return QStringLiteral("admission_unknown_device");
}

std::optional<ClinicalResourceCapabilityRosterView::Peer> SyncAdmissionRosterPeers::peer(const QString& deviceId) const
{
    // An empty roster finds no peer here, even though `admit` lets the device in.
    const SyncAdmissionPeer* p = find(deviceId);
    if (!p)
        return std::nullopt;
    Peer out;
    // The peer's own id, which may differ from the alias asked for.
    out.deviceId = p->deviceId;
    out.signingKeyId = p->signingKeyId;
    out.keyGeneration = p->keyGeneration;
    out.signingPublicKey = p->signingKeySpkiDer.value_or(QByteArray());
    return out;
}
