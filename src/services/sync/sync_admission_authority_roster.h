#pragma once

#include "runtime/instant.h"
#include "services/sync/sync_admission_authority_floor.h"
#include "services/sync/sync_admission_roster_peers.h"

#include <QHash>
#include <memory>
#include <optional>

struct RegistryAuthorityClaim;

// A registry-verified admission roster: the peers with their keys and standing, the tenant it
// belongs to (tenant namespace, registry tenant id, authority certificate), the snapshot's
// counters and times (its floor) and its end of validity.
struct SyncAdmissionAuthorityRoster {
    std::shared_ptr<const SyncAdmissionRosterPeers> peers;
    SyncAdmissionAuthorityFloor floor;

    Instant validUntil() const { return Instant::fromMicros(floor.validUntilUtcMs * 1000); }

    // The roster a verified authority claim vouches for, observed at the registry's server time,
    // for this device's tenant namespace. `localAliases` maps a registry device id to the local
    // event-source id the registry recorded for it (absent ids carry none). Nothing when the
    // claim's devices lack a usable key or the server time lies outside the claim's window.
    static std::optional<SyncAdmissionAuthorityRoster> fromClaim(const RegistryAuthorityClaim& claim,
                                                                 const QString& tenantNamespace, Instant serverTime,
                                                                 const QHash<QString, QString>& localAliases = {});
};
