#pragma once

#include "runtime/instant.h"
#include "runtime/listener_list.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class Clock;

// Whether Drive and LAN may run now: activated for a bounded time after the registry issued a
// fresh lease, revoked at the start of every gate pass and by every registry teardown. The
// generation moves on when a lease starts from an inactive state, when an active lease is
// revoked and when one expires (at its expiry instant, not after it), so a transport step can
// check that the lease it started under is still the one in force. Every member first drops a
// lease whose expiry is not after now. Thread-safe.
class ClinicalTransportAuthorization {
public:
    static constexpr std::chrono::seconds MaxDuration{300};
    static constexpr std::chrono::milliseconds SettledPollInterval{200};
    static constexpr std::chrono::seconds SettledTimeout{10};

    // How ensureUnrevokedSinceSettled waits between two looks (a real sleep in the program; tests
    // move a clock instead).
    using Pause = std::function<void(std::chrono::milliseconds)>;

    struct Activation {
        std::uint64_t generation = 0;
        Instant activatedAt;
        Instant expiresAt;
        std::chrono::microseconds duration{0};
        std::int64_t authorizationRevision = 0;
        ClinicalDriveBindingIdentity drive;
    };

    explicit ClinicalTransportAuthorization(const Clock& clock, Pause pause = {});

    // ArgumentError "must be positive and no more than five minutes" unless 0 < duration <= 300 s.
    // An active lease is kept as it is (same generation, expiry, revision and binding); otherwise a
    // new generation runs until now + duration. Answers the generation in force.
    std::uint64_t activateStrict(std::chrono::microseconds duration, std::int64_t authorizationRevision,
                                 ClinicalDriveBindingIdentity drive);
    // A confirmed pass's renewal: when a lease is in force under the same revision and Drive
    // binding, it runs on (same generation) until now + duration and true is answered; otherwise
    // nothing changes and false is answered. ArgumentError as activateStrict.
    bool renewStrict(std::chrono::microseconds duration, std::int64_t authorizationRevision,
                     const ClinicalDriveBindingIdentity& drive);
    // Ends an active lease (new generation); an inactive one is left exactly as it is.
    void revoke();

    bool isAuthorized() const;
    // The generation of the lease in force; ClinicalTransportAuthorizationRequired when none is.
    std::uint64_t requireCurrent() const;
    std::uint64_t currentGeneration() const { return requireCurrent(); }
    // A gate pass marks the time its request for a lease is out (from its revocation to its
    // answer), so that a step staff started meanwhile can wait for the answer.
    void beginLeaseRequest();
    void endLeaseRequest();
    bool leaseRequested() const;
    // requireCurrent for a step staff started: while no lease is in force and a gate pass's
    // request for one is out (right after a start), it looks every 200 ms until that request is
    // answered or `timeout` has passed. Without a request out it answers at once.
    std::uint64_t requireCurrentOnceRequested(std::chrono::milliseconds timeout = SettledTimeout) const;
    // ClinicalTransportAuthorizationRequired unless the lease of that generation is in force.
    void ensureCurrent(std::uint64_t generation) const;
    // ClinicalTransportAuthorizationRequired unless a lease is in force under that revision.
    void ensureUnrevokedSince(std::int64_t authorizationRevision) const;
    // Waits while no lease is in force, looking every 200 ms until `timeout` has passed, then
    // ensureUnrevokedSince.
    void ensureUnrevokedSinceSettled(std::int64_t authorizationRevision,
                                     std::chrono::milliseconds timeout = SettledTimeout) const;

    std::optional<ClinicalDriveBindingIdentity> driveBindingIdentity() const;
    std::optional<std::int64_t> authorizationRevision() const;
    std::optional<Activation> activation() const;
    // The generation counter whether or not a lease is in force (for diagnostics and tests).
    std::uint64_t generation() const;

    // Told after every activation and every successful renewal (the registry confirmed this
    // device's authorization), outside the lock, on the caller's thread.
    int addConfirmationListener(std::function<void()> listener);
    void removeConfirmationListener(int handle);

private:
    void expireIfNeededLocked() const;

    const Clock& _clock;
    Pause _pause;
    mutable std::mutex _mutex;
    mutable std::uint64_t _generation = 0;
    mutable std::optional<Activation> _active;
    int _leaseRequests = 0;
    ListenerList<> _confirmations;
    void confirmed() const;
};
