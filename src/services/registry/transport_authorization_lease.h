#pragma once

#include "runtime/instant.h"

#include <QString>
#include <cstdint>
#include <optional>

struct RegistrySession;

// Permission for Drive and LAN to run, taken from an authorized registry session:
// issued at the session's transport authorisation time, ending 300 s later or at
// the registry's own earlier end of authorisation.
struct TransportAuthorizationLease {
    static constexpr std::int64_t MaxSeconds = 300;
    static constexpr std::int64_t SkewSeconds = 120;

    QString clinicId;
    QString deviceId;
    QString googleIssuer;
    QString googleSubject;
    std::int64_t authorizationRevision = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t googleBindingGeneration = 0;
    Instant issuedAt;
    Instant expiresAt;

    // issue - 120 s <= t < expiry
    bool isFresh(Instant t) const { return issuedAt.plusSeconds(-SkewSeconds) <= t && t < expiresAt; }

    // Nothing unless the session's status is "authorized" and its end is after its start.
    static std::optional<TransportAuthorizationLease> fromSession(const RegistrySession& session, const QString& googleIssuer);
};
