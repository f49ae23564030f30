/*
 * Keeps one session, lease and denial reason for many threads, all guarded by _mutex. A refresh
 * asks _source, adopt checks the answer and installs it, and a failure ends in teardown. The lock
 * is released before the source, the stop callbacks or the subscribers run, because std::mutex is
 * not recursive and they may read state back through the accessors. They must not call refresh on
 * the same thread, though: their own flight is still open, so the call would wait for itself.
 */
#include "services/registry/default_registry_lifecycle_coordinator.h"

#include "runtime/clock.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_authorization_unavailable.h"


// The clock is held by reference and must outlive the coordinator.
DefaultRegistryLifecycleCoordinator::DefaultRegistryLifecycleCoordinator(SessionSource source, StopCallbacks stop,
                                                                         QString googleIssuer, const Clock& clock)
    : _source(std::move(source)), _stop(std::move(stop)), _googleIssuer(std::move(googleIssuer)), _clock(clock)
{
}

int DefaultRegistryLifecycleCoordinator::joinedRefreshes() const
{
    std::lock_guard lock(_mutex);
    return _joined;
}

std::optional<TransportAuthorizationLease> DefaultRegistryLifecycleCoordinator::currentLease() const
{
    std::lock_guard lock(_mutex);
    return _lease;
}

std::optional<RegistrySession> DefaultRegistryLifecycleCoordinator::currentSession() const
{
    std::lock_guard lock(_mutex);
    return _session;
}

std::optional<QString> DefaultRegistryLifecycleCoordinator::storedDenial() const
{
    std::lock_guard lock(_mutex);
    return _denial;
}

std::int64_t DefaultRegistryLifecycleCoordinator::generation() const
{
    std::lock_guard lock(_mutex);
    return _generation;
}

int DefaultRegistryLifecycleCoordinator::subscribeGenerationChanges(GenerationListener listener)
{
    return _listeners.add(std::move(listener));
}

void DefaultRegistryLifecycleCoordinator::unsubscribe(int handle)
{
    _listeners.remove(handle);
}

void DefaultRegistryLifecycleCoordinator::storeDenial(QString reason)
{
    std::lock_guard lock(_mutex);
    _denial = std::move(reason);
}

void DefaultRegistryLifecycleCoordinator::teardown()
{
    bool held = false;
    {
        std::lock_guard lock(_mutex);
        // Noted before the resets, or tearDownHeld could not tell whether anything was dropped.
        // _denial and _generation stay as they are, so a reason stored before a teardown still
        // answers later lease requests.
        held = _session.has_value() || _lease.has_value();
        _session.reset();
        _lease.reset();
    }
    tearDownHeld(held);
}

namespace {
// Runs every step, keeps the first failure and rethrows it after the last step.
void runAll(std::initializer_list<const std::function<void()>*> steps)
{
    std::exception_ptr first;
    for (const std::function<void()>* step : steps) {
        // Calling an empty std::function throws, so a callback left unset is skipped and not
        // counted as a failure.
        if (!*step)
            continue;
        try {
            (*step)();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// Tests for difference, not order: adopt has already refused a lower revision or binding
// generation, while a lower key epoch counts as a change like a higher one.
bool generationMoved(const RegistrySession& held, const RegistrySession& next)
{
    return held.authorizationRevision != next.authorizationRevision || held.keyEpoch != next.keyEpoch
           || held.googleBindingGeneration != next.googleBindingGeneration || held.status != next.status
           || held.isAdmin != next.isAdmin;
}
}  // namespace

void DefaultRegistryLifecycleCoordinator::tearDownHeld(bool held)
{
    // Outlives both groups: if clearing the caches and stopping the LAN both throw, the remaining
    // steps still run and the caches' failure is the one rethrown.
    std::exception_ptr first;
    try {
        runAll({&_stop.clearSensitiveCaches, &_stop.invalidateDentalAuthority});
    } catch (...) {
        first = std::current_exception();
    }
    if (held) {
        try {
            runAll({&_stop.revokeTransportAuthorization, &_stop.stopLan, &_stop.stopDrive});
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

RegistrySession DefaultRegistryLifecycleCoordinator::adopt(const RegistrySession& session)
{
    const char* broken = nullptr;
    std::optional<RegistryGenerationChange> change;
    {
        std::lock_guard lock(_mutex);
        if (_session && !_session->sameIdentity(session))
            broken = "session_identity";
        else if (_session && (session.authorizationRevision < _session->authorizationRevision
                              || session.googleBindingGeneration < _session->googleBindingGeneration))
            broken = "session_rollback";
        if (broken) {
            _denial = QString::fromLatin1(broken);
        } else {
            // Compared before _session is overwritten. The first session, or the first after a
            // teardown, has nothing to differ from, so it raises no change and leaves the
            // generation alone.
            if (_session && generationMoved(*_session, session))
                change = RegistryGenerationChange{++_generation, session};
            _session = session;
            std::optional<TransportAuthorizationLease> lease = TransportAuthorizationLease::fromSession(session, _googleIssuer);
            if (lease && lease->isFresh(_clock.now()))
                _lease = std::move(lease);
            else
                _lease.reset();  // a stale or non-authorized session never re-arms
            // An authorized session whose lease is already stale clears the denial too, so the
            // next lease request asks the registry again instead of failing at once.
            if (session.isAuthorized())
                _denial.reset();
            else
                _denial = QStringLiteral("registry_session_") + session.status;
        }
    }
    // Past the locked block, since teardown takes _mutex itself. The denial stored above survives
    // it.
    if (broken) {
        try {
            teardown();
        } catch (...) {
            // The mismatch is the failure callers act on; every stop step still ran.
        }
        throw RegistryAuthorizationMismatch(QString::fromLatin1(broken));
    }
    if (change) {
        // Workers run under the old standing; they stop before anyone hears of the new one.
        try {
            runAll({&_stop.stopLan, &_stop.stopDrive});
        } catch (...) {
            // The session itself is good; a worker that failed to stop is its own owner's fault to report.
        }
        _listeners.notify(*change);
    }
    return session;
}

RegistrySession DefaultRegistryLifecycleCoordinator::refresh()
{
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(_mutex);
        if (_flight) {
            // Own reference to the flight: the refreshing thread resets _flight before waking the
            // waiters, and another caller may have started a new one by then.
            flight = _flight;
            ++_joined;
            _landed.wait(lock, [&] { return flight->done; });
            --_joined;
            if (flight->failure)
                std::rethrow_exception(flight->failure);
            return *flight->session;
        }
        // Set under the same lock as the check above, so two callers cannot both start a refresh.
        flight = _flight = std::make_shared<Flight>();
    }
    std::exception_ptr failure;
    std::optional<RegistrySession> session;
    try {
        session = adopt(_source());
    } catch (const RegistryAuthorizationMismatch&) {
        // adopt has already stored the denial and torn down, so this failure is only kept for the
        // callers.
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
        try {
            // Rethrown to sort it by type: a registry denial leaves its reason for later lease
            // requests, while other failures store none and leave an earlier reason in place.
            std::rethrow_exception(failure);
        } catch (const RegistryAuthorizationDenied& denied) {
            storeDenial(denied.code());
        } catch (...) {
        }
        try {
            teardown();
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(_mutex);
        // Result and done flag change under one lock, so a waiter that sees done also sees the
        // outcome. Clearing _flight lets the next caller start a new request.
        flight->session = session;
        flight->failure = failure;
        flight->done = true;
        _flight.reset();
    }
    _landed.notify_all();
    if (failure)
        std::rethrow_exception(failure);
    return *session;
}

TransportAuthorizationLease DefaultRegistryLifecycleCoordinator::requireFreshTransportLease()
{
    {
        std::lock_guard lock(_mutex);
        if (_lease && _lease->isFresh(_clock.now()))
            return *_lease;
        // Applies only with no lease at all; one that has merely gone stale leads to a refresh.
        if (!_lease && _denial)
            throw RegistryAuthorizationUnavailable(*_denial);
    }
    refresh();
    std::lock_guard lock(_mutex);
    // Checked again because refresh also returns normally for a session without a lease, and
    // another thread may have torn down since.
    if (_lease && _lease->isFresh(_clock.now()))
        return *_lease;
    throw RegistryAuthorizationUnavailable(QStringLiteral("no fresh transport lease survived the refresh"));
}
