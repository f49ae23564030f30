#pragma once

#include "runtime/instant.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

class Clock;

// Whether Drive and LAN may run now: activated for a bounded time after the registry issued a
// fresh lease, revoked at the start of every gate pass and by every registry teardown. Each
// activation and each revocation starts a new generation, so a transport step can check that
// the authorization it started under is still the one in force. Thread-safe.
class ClinicalTransportAuthorization {
public:
    static constexpr std::chrono::seconds MaxDuration{300};

    struct Activation {
        std::uint64_t generation = 0;
        Instant activatedAt;
        Instant expiresAt;
        std::chrono::microseconds duration{0};
        std::int64_t authorizationRevision = 0;
        ClinicalDriveBindingIdentity drive;
    };

    explicit ClinicalTransportAuthorization(const Clock& clock);

    // ArgumentError "transport_lease_duration" unless 0 < duration <= 300 s.
    void activateStrict(std::chrono::microseconds duration, std::int64_t authorizationRevision,
                        ClinicalDriveBindingIdentity drive);
    void revoke();

    // The generation of the authorization in force; ClinicalTransportAuthorizationRequired when
    // none is (never activated, revoked or expired).
    std::uint64_t currentGeneration() const;
    // ClinicalTransportAuthorizationRequired unless the authorization of that generation is
    // still in force.
    void ensureCurrent(std::uint64_t generation) const;
    std::optional<Activation> activation() const;

private:
    const Clock& _clock;
    mutable std::mutex _mutex;
    std::uint64_t _generation = 0;
    std::optional<Activation> _active;
};
