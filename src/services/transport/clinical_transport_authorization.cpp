#include "services/transport/clinical_transport_authorization.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "services/transport/clinical_transport_authorization_required.h"

ClinicalTransportAuthorization::ClinicalTransportAuthorization(const Clock& clock) : _clock(clock) {}

void ClinicalTransportAuthorization::activateStrict(std::chrono::microseconds duration, std::int64_t authorizationRevision,
                                                    ClinicalDriveBindingIdentity drive)
{
    if (duration.count() <= 0 || duration > MaxDuration)
        throw ArgumentError(QStringLiteral("duration"), QStringLiteral("transport_lease_duration"));
    const Instant now = _clock.now();
    std::lock_guard lock(_mutex);
    Activation a;
    a.generation = ++_generation;
    a.activatedAt = now;
    a.expiresAt = now.plusMicros(duration.count());
    a.duration = duration;
    a.authorizationRevision = authorizationRevision;
    a.drive = std::move(drive);
    _active = std::move(a);
}

void ClinicalTransportAuthorization::revoke()
{
    std::lock_guard lock(_mutex);
    ++_generation;
    _active.reset();
}

std::uint64_t ClinicalTransportAuthorization::currentGeneration() const
{
    const Instant now = _clock.now();
    std::lock_guard lock(_mutex);
    if (!_active || now >= _active->expiresAt)
        throw ClinicalTransportAuthorizationRequired();
    return _active->generation;
}

void ClinicalTransportAuthorization::ensureCurrent(std::uint64_t generation) const
{
    if (currentGeneration() != generation)
        throw ClinicalTransportAuthorizationRequired();
}

std::optional<ClinicalTransportAuthorization::Activation> ClinicalTransportAuthorization::activation() const
{
    std::lock_guard lock(_mutex);
    return _active;
}
