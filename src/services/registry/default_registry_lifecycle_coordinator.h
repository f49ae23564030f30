#pragma once

#include "runtime/listener_list.h"
#include "services/registry/registry_generation_change.h"
#include "services/registry/registry_session.h"
#include "services/registry/transport_authorization_lease.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;

// Keeps this device's registry session and the transport lease taken from it.
//  - `refresh` asks the registry once for all callers that arrive while a refresh
//    is in flight (they share its session or its failure). An authorized session
//    whose lease is fresh now re-arms the lease; any other status is returned
//    without a lease (the caller, the access gate, decides what it means).
//  - A failed refresh, a session for another clinic, device or Google account,
//    and a revision or binding generation lower than the held one tear down:
//    the session and lease are dropped and, when either was held, the stop
//    callbacks run in order (revoke transport authorisation, stop LAN, stop
//    Drive), all of them even when one fails; the first failure is kept. Then
//    the refresh failure propagates, or RegistryAuthorizationMismatch
//    "session_identity" / "session_rollback".
//  - A refusal (a registry denial, a session of another identity or going back,
//    a session whose status is not "authorized") is kept as the denial reason:
//    while no lease is held, `requireFreshTransportLease` then fails with it
//    without calling the registry again. The next authorized session clears it.
//  - A session of the same identity whose revision, key epoch, binding
//    generation, status or administrator flag differ from the held one raises
//    the generation: the workers stop (LAN, then Drive) and every subscriber
//    gets the change, after the refresh's own state is in place.
//  - `requireFreshTransportLease` returns a held fresh lease, else refreshes once.
// Thread-safe; callbacks and subscribers run on the refreshing thread, outside the lock.
class DefaultRegistryLifecycleCoordinator {
public:
    using SessionSource = std::function<RegistrySession()>;
    struct StopCallbacks {
        std::function<void()> revokeTransportAuthorization;
        std::function<void()> stopLan;
        std::function<void()> stopDrive;
        // Run on every teardown, before anything else: clear the sensitive
        // in-memory caches, invalidate the strict dental runtime authority.
        std::function<void()> clearSensitiveCaches;
        std::function<void()> invalidateDentalAuthority;
    };
    using GenerationListener = std::function<void(const RegistryGenerationChange&)>;

    DefaultRegistryLifecycleCoordinator(SessionSource source, StopCallbacks stop, QString googleIssuer, const Clock& clock);

    RegistrySession refresh();
    TransportAuthorizationLease requireFreshTransportLease();
    std::optional<TransportAuthorizationLease> currentLease() const;
    std::optional<RegistrySession> currentSession() const;
    // Drops session and lease and runs the stop callbacks when either was held;
    // rethrows the first callback failure after all have run.
    void teardown();

    // The denial reason kept from the latest refusal, if any.
    std::optional<QString> storedDenial() const;
    std::int64_t generation() const;
    // A handle for `unsubscribe`.
    int subscribeGenerationChanges(GenerationListener listener);
    void unsubscribe(int handle);

    // Callers waiting on a refresh another caller started (for tests of the join).
    int joinedRefreshes() const;

private:
    struct Flight {
        bool done = false;
        std::optional<RegistrySession> session;
        std::exception_ptr failure;
    };
    RegistrySession adopt(const RegistrySession& session);
    void tearDownHeld(bool held);
    void storeDenial(QString reason);

    SessionSource _source;
    StopCallbacks _stop;
    QString _googleIssuer;
    const Clock& _clock;
    mutable std::mutex _mutex;
    std::condition_variable _landed;
    std::shared_ptr<Flight> _flight;
    int _joined = 0;
    std::optional<RegistrySession> _session;
    std::optional<TransportAuthorizationLease> _lease;
    std::optional<QString> _denial;
    std::int64_t _generation = 0;
    ListenerList<const RegistryGenerationChange&> _listeners;
};
