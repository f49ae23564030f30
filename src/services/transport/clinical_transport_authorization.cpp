/*
 * Holds at most one time-limited lease that permits transport work, together with a generation
 * number that tells one lease from the next. Activation starts a lease, renewal extends it under
 * the same generation, and revocation or expiry ends it. No timer runs: methods that consult the
 * lease first drop it under the mutex if its time is up. Callers take a generation or revision
 * before their work and pass it to an ensure method later, which throws if the lease no longer
 * matches.
 */
#include "services/transport/clinical_transport_authorization.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <thread>

ClinicalTransportAuthorization::ClinicalTransportAuthorization(const Clock& clock, Pause pause)
    : _clock(clock), _pause(std::move(pause))
{
    // Both waiting methods call _pause without testing it, so it must never stay empty.
    if (!_pause)
        _pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The caller must hold _mutex, since this changes the lease and the generation even from const
// methods. A lease is already over at the exact moment of expiresAt.
void ClinicalTransportAuthorization::expireIfNeededLocked() const
{
    if (!_active)
        return;
    if (_clock.now() < _active->expiresAt)
        return;
    _active.reset();
    // Ending a lease also takes a number: the first lease is generation 1, its expiry moves the
    // counter to 2, and the next lease is 3.
    ++_generation;
}

std::uint64_t ClinicalTransportAuthorization::activateStrict(std::chrono::microseconds duration,
                                                             std::int64_t authorizationRevision,
                                                             ClinicalDriveBindingIdentity drive)
{
    // Zero and negative durations are rejected, and MaxDuration itself is accepted.
    if (duration.count() <= 0 || duration > MaxDuration)
        throw ArgumentError(QStringLiteral("leaseDuration"),
                            QStringLiteral("must be positive and no more than five minutes"),
                            QString::number(duration.count()));
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_mutex);
        expireIfNeededLocked();
        // A running lease wins: its generation is returned, the duration, revision and drive
        // passed in are ignored, and no listener is told.
        if (_active)
            return _active->generation;
        const Instant now = _clock.now();
        Activation a;
        a.generation = ++_generation;
        a.activatedAt = now;
        a.expiresAt = now.plusMicros(duration.count());
        a.duration = duration;
        a.authorizationRevision = authorizationRevision;
        a.drive = std::move(drive);
        _active = std::move(a);
        generation = _generation;
    }
    // Called after the lock is released, so a listener can call back into this object.
    confirmed();
    return generation;
}

void ClinicalTransportAuthorization::confirmed() const
{
    for (const auto& listener : _confirmations.snapshot()) {
        try {
            listener();
        } catch (...) {
            // A listener never changes the lease.
        }
    }
}

int ClinicalTransportAuthorization::addConfirmationListener(std::function<void()> listener)
{
    return _confirmations.add(std::move(listener));
}

void ClinicalTransportAuthorization::removeConfirmationListener(int handle) { _confirmations.remove(handle); }

// Returns false when there is no live lease or when the revision or drive differs; an expired
// lease has to be activated anew. The generation stays the same, so work already holding it passes
// ensureCurrent().
bool ClinicalTransportAuthorization::renewStrict(std::chrono::microseconds duration, std::int64_t authorizationRevision,
                                                 const ClinicalDriveBindingIdentity& drive)
{
    if (duration.count() <= 0 || duration > MaxDuration)
        throw ArgumentError(QStringLiteral("leaseDuration"),
                            QStringLiteral("must be positive and no more than five minutes"),
                            QString::number(duration.count()));
    {
        std::lock_guard lock(_mutex);
        expireIfNeededLocked();
        if (!_active || _active->authorizationRevision != authorizationRevision || !_active->drive.matches(drive))
            return false;
        const Instant now = _clock.now();
        _active->activatedAt = now;
        // Counted from now and not added to the time left: a five-minute lease renewed for two
        // minutes after one minute ends at minute three, earlier than before.
        _active->expiresAt = now.plusMicros(duration.count());
        _active->duration = duration;
    }
    confirmed();
    return true;
}

void ClinicalTransportAuthorization::revoke()
{
    std::lock_guard lock(_mutex);
    // A lease that has already run out is ended here and counted once, so the code below does not
    // raise the generation a second time.
    expireIfNeededLocked();
    if (!_active)
        return;
    _active.reset();
    ++_generation;
}

bool ClinicalTransportAuthorization::isAuthorized() const
{
    std::lock_guard lock(_mutex);
    expireIfNeededLocked();
    return _active.has_value();
}

std::uint64_t ClinicalTransportAuthorization::requireCurrent() const
{
    std::lock_guard lock(_mutex);
    expireIfNeededLocked();
    if (!_active)
        throw ClinicalTransportAuthorizationRequired();
    return _active->generation;
}

void ClinicalTransportAuthorization::beginLeaseRequest()
{
    std::lock_guard lock(_mutex);
    ++_leaseRequests;
}

void ClinicalTransportAuthorization::endLeaseRequest()
{
    std::lock_guard lock(_mutex);
    // Held at zero so that a surplus end cannot cancel out a later begin.
    _leaseRequests = std::max(0, _leaseRequests - 1);
}

bool ClinicalTransportAuthorization::leaseRequested() const
{
    std::lock_guard lock(_mutex);
    return _leaseRequests > 0;
}

std::uint64_t ClinicalTransportAuthorization::requireCurrentOnceRequested(std::chrono::milliseconds timeout) const
{
    std::chrono::milliseconds waited{0};
    // Waits only while some lease request is open, so with none pending it fails at once. The lock
    // is not held during the pause, which lets another thread activate the lease.
    while (!isAuthorized() && leaseRequested() && waited < timeout) {
        // The last step is cut to the time left: with an interval of 50 ms and a timeout of 120 ms
        // the pauses are 50, 50 and 20. The sum of pauses is compared, not the clock.
        const auto step = std::min(SettledPollInterval, timeout - waited);
        _pause(step);
        waited += step;
    }
    // Checked again because the lease may have ended since the loop's last look.
    return requireCurrent();
}

void ClinicalTransportAuthorization::ensureCurrent(std::uint64_t generation) const
{
    // requireCurrent() itself throws when no lease is active, so a mismatch means that another
    // lease has taken over.
    if (requireCurrent() != generation)
        throw ClinicalTransportAuthorizationRequired();
}

void ClinicalTransportAuthorization::ensureUnrevokedSince(std::int64_t authorizationRevision) const
{
    std::lock_guard lock(_mutex);
    expireIfNeededLocked();
    // Compares the revision and not the generation, so a lease that expired and was activated
    // again with the same revision still passes.
    if (!_active || _active->authorizationRevision != authorizationRevision)
        throw ClinicalTransportAuthorizationRequired();
}

void ClinicalTransportAuthorization::ensureUnrevokedSinceSettled(std::int64_t authorizationRevision,
                                                                 std::chrono::milliseconds timeout) const
{
    std::chrono::milliseconds waited{0};
    // Waits for a lease even if no request is open. One with another revision also ends the wait,
    // and the check below then throws.
    while (!isAuthorized() && waited < timeout) {
        const auto step = std::min(SettledPollInterval, timeout - waited);
        _pause(step);
        waited += step;
    }
    ensureUnrevokedSince(authorizationRevision);
}

std::optional<ClinicalDriveBindingIdentity> ClinicalTransportAuthorization::driveBindingIdentity() const
{
    std::lock_guard lock(_mutex);
    expireIfNeededLocked();
    if (!_active)
        return std::nullopt;
    return _active->drive;
}

std::optional<std::int64_t> ClinicalTransportAuthorization::authorizationRevision() const
{
    std::lock_guard lock(_mutex);
    expireIfNeededLocked();
    if (!_active)
        return std::nullopt;
    return _active->authorizationRevision;
}

std::optional<ClinicalTransportAuthorization::Activation> ClinicalTransportAuthorization::activation() const
{
    std::lock_guard lock(_mutex);
    expireIfNeededLocked();
    return _active;
}

std::uint64_t ClinicalTransportAuthorization::generation() const
{
    std::lock_guard lock(_mutex);
    // Settling expiry first means that this call can itself raise the number it returns.
    expireIfNeededLocked();
    return _generation;
}
