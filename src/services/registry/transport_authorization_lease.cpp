/*
 * Derives a time-limited lease from a registry session, copying its ids, revision, epoch and
 * generation beside the computed window.
 */
#include "services/registry/transport_authorization_lease.h"

#include "services/registry/registry_session.h"

#include <algorithm>

std::optional<TransportAuthorizationLease> TransportAuthorizationLease::fromSession(const RegistrySession& session,
                                                                                   const QString& googleIssuer)
{
    if (!session.isAuthorized())
        return std::nullopt;
    const Instant issued = session.transportAuthorizedAt;
    // The earlier end wins: authorized at 12:00:00, a session ending at 12:03:00 gives 12:03:00,
    // and one ending at 13:00:00 gives 12:05:00.
    const Instant expiry = std::min(issued.plusSeconds(MaxSeconds), session.authorizationExpiresAt);
    // An end equal to the start also yields no lease, since isFresh() excludes the expiry instant.
    if (expiry <= issued)
        return std::nullopt;
    return TransportAuthorizationLease{session.clinicId,
                                       session.deviceId,
                                       googleIssuer,
                                       session.googleSubject,
                                       session.authorizationRevision,
                                       session.keyEpoch,
                                       session.googleBindingGeneration,
                                       issued,
                                       expiry};
}
