#include "services/registry/default_registry_lifecycle_coordinator.h"

#include "runtime/clock.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_authorization_unavailable.h"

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

void DefaultRegistryLifecycleCoordinator::teardown()
{
    bool held = false;
    {
        std::lock_guard lock(_mutex);
        held = _session.has_value() || _lease.has_value();
        _session.reset();
        _lease.reset();
    }
    if (!held)
        return;
    std::exception_ptr first;
    for (const std::function<void()>* step : {&_stop.revokeTransportAuthorization, &_stop.stopLan, &_stop.stopDrive}) {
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

RegistrySession DefaultRegistryLifecycleCoordinator::adopt(const RegistrySession& session)
{
    const char* broken = nullptr;
    {
        std::lock_guard lock(_mutex);
        if (_session && !_session->sameIdentity(session))
            broken = "session_identity";
        else if (_session && (session.authorizationRevision < _session->authorizationRevision
                              || session.googleBindingGeneration < _session->googleBindingGeneration))
            broken = "session_rollback";
        if (!broken) {
            _session = session;
            std::optional<TransportAuthorizationLease> lease = TransportAuthorizationLease::fromSession(session, _googleIssuer);
            if (lease && lease->isFresh(_clock.now()))
                _lease = std::move(lease);
            else
                _lease.reset();  // a stale or non-authorized session never re-arms
            return session;
        }
    }
    try {
        teardown();
    } catch (...) {
        // The mismatch is the failure callers act on; the stop failure was kept by teardown's order.
    }
    throw RegistryAuthorizationMismatch(QString::fromLatin1(broken));
}

RegistrySession DefaultRegistryLifecycleCoordinator::refresh()
{
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(_mutex);
        if (_flight) {
            flight = _flight;
            ++_joined;
            _landed.wait(lock, [&] { return flight->done; });
            --_joined;
            if (flight->failure)
                std::rethrow_exception(flight->failure);
            return *flight->session;
        }
        flight = _flight = std::make_shared<Flight>();
    }
    std::exception_ptr failure;
    std::optional<RegistrySession> session;
    try {
        session = adopt(_source());
    } catch (const RegistryAuthorizationMismatch&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
        try {
            teardown();
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(_mutex);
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
    }
    refresh();
    std::lock_guard lock(_mutex);
    if (_lease && _lease->isFresh(_clock.now()))
        return *_lease;
    throw RegistryAuthorizationUnavailable(QStringLiteral("no fresh transport lease survived the refresh"));
}
