/*
 * Ties the inner runtime's transports to a lease from the registry. A new or changed mode takes a
 * full pass: stop everything, fetch a lease, activate the authorization, then start the inner
 * runtime. Repeating the running mode renews the lease in place, and a worker thread does the same
 * after four fifths of its duration. Passes take turns on `_tail`, while `_renewMutex` guards the
 * timer state. A registry denial is thrown to the caller; in a full pass, other failures to get a
 * lease or to start are reported quietly and leave the transports stopped.
 */
#include "app/registry_authorized_clinical_runtime.h"

#include <QScopeGuard>

#include "app/authorization_aware_clinical_runtime.h"
#include "runtime/clock.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_rpc_error_codes.h"
#include "services/registry/transport_authorization_lease.h"
#include "services/transport/clinical_transport_authorization.h"

#include <QScopeGuard>
#include <algorithm>
#include <chrono>
#include <exception>

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Only these two codes count as a refusal of the device or clinic; other codes are handled like an
// unreachable registry.
bool isDenial(const RegistryAuthorizationDenied& denied)
{
    return denied.isAnyOf({RegistryAuthorizationDenied::Code::deviceDenied, RegistryAuthorizationDenied::Code::clinicAccountInactive});
}

}  // namespace

RegistryAuthorizedClinicalRuntime::RegistryAuthorizedClinicalRuntime(LeaseSource freshLease,
                                                                     AuthorizationAwareClinicalRuntime& inner,
                                                                     ClinicalTransportAuthorization& authorization,
                                                                     const Clock& clock, QuietFailure onQuietFailure,
                                                                     std::function<void()> onStarted)
    : _freshLease(std::move(freshLease)),
      _inner(inner),
      _authorization(authorization),
      _clock(clock),
      _onQuietFailure(std::move(onQuietFailure)),
      _onStarted(std::move(onStarted))
{
    // Started in the constructor's body, when every member the thread uses has been initialised.
    _renewer = std::thread([this] {
        std::unique_lock lock(_renewMutex);
        while (!_stopping) {
            if (!_renewDue) {
                _renewWake.wait(lock);
                continue;
            }
            if (_renewWake.wait_until(lock, *_renewDue) != std::cv_status::timeout)
                continue;  // rescheduled, cancelled or stopping: look again
            // The due time may have been moved or cleared while the wait was regaining the lock,
            // so a timeout alone is not proof that a renewal is due.
            if (_stopping || !_renewDue || std::chrono::steady_clock::now() < *_renewDue)
                continue;
            // Cleared before the attempt, so a due time set during it is a new one and a failed
            // attempt does not repeat in a tight loop.
            _renewDue.reset();
            // Released because the pass locks `_renewMutex` itself when it schedules or cancels;
            // holding it here would block the thread on itself.
            lock.unlock();
            try {
                renewNow();
            } catch (...) {
                // A denial was already acted on (transports stopped); nothing else to do here.
            }
            lock.lock();
        }
    });
}

RegistryAuthorizedClinicalRuntime::~RegistryAuthorizedClinicalRuntime()
{
    {
        std::lock_guard lock(_renewMutex);
        _stopping = true;
    }
    // Wakes the thread from either wait; the join then lets a renewal already under way finish
    // before the members go.
    _renewWake.notify_all();
    _renewer.join();
}

void RegistryAuthorizedClinicalRuntime::scheduleRenewal(std::chrono::microseconds duration)
{
    {
        std::lock_guard lock(_renewMutex);
        // Leaves a fifth of the lease as margin: a 300 s lease is renewed after 240 s. The steady
        // clock keeps this unaffected by changes to the wall clock. Multiplying first matters, as
        // 4 / 5 in integers is 0.
        _renewDue = std::chrono::steady_clock::now() + duration * 4 / 5;
    }
    _renewWake.notify_all();
}

void RegistryAuthorizedClinicalRuntime::cancelRenewal()
{
    {
        std::lock_guard lock(_renewMutex);
        _renewDue.reset();
    }
    _renewWake.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> RegistryAuthorizedClinicalRuntime::renewalDue() const
{
    std::lock_guard lock(_renewMutex);
    return _renewDue;
}

void RegistryAuthorizedClinicalRuntime::renewNow()
{
    // Waits for a gate pass in progress, so `_mode` is read only once that pass has settled it.
    // With no mode running there is nothing to renew.
    std::lock_guard tail(_tail);
    if (_mode)
        applyNow(_mode, true);
}

void RegistryAuthorizedClinicalRuntime::apply(std::optional<ClinicOperatingMode> mode)
{
    std::lock_guard tail(_tail);
    applyNow(mode, false);
}

bool RegistryAuthorizedClinicalRuntime::isRegistryDenial(const std::exception_ptr& failure)
{
    // Rethrowing is how the type of a stored exception is found. Only one level of cause is
    // opened; whatever else turns up is no denial.
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryAuthorizationDenied& denied) {
        return isDenial(denied);
    } catch (const RegistryAuthorizationUnavailable& unavailable) {
        // Judged by the failure it carries, when it carries one.
        if (!unavailable.cause())
            return false;
        try {
            std::rethrow_exception(unavailable.cause());
        } catch (const RegistryAuthorizationDenied& denied) {
            return isDenial(denied);
        } catch (...) {
        }
    } catch (...) {
    }
    return false;
}

QString RegistryAuthorizedClinicalRuntime::failureCode(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvyraError& e) {
        // Reports the error's type name only, so its message text does not reach the quiet report.
        return QString::fromLatin1(e.typeName());
    } catch (...) {
    }
    return QStringLiteral("unknown");
}

void RegistryAuthorizedClinicalRuntime::endQuietly(const std::exception_ptr& failure)
{
    if (!_onQuietFailure)
        return;
    try {
        _onQuietFailure(failureCode(failure));
    } catch (...) {
        // Reporting never changes the pass.
    }
}

std::chrono::microseconds RegistryAuthorizedClinicalRuntime::leaseDuration(const TransportAuthorizationLease& lease) const
{
    const Instant now = _clock.now();
    if (!lease.isFresh(now))
        throw RegistryAuthorizationUnavailable(QStringLiteral("the transport lease was already stale when it was issued"));
    // Turns the lease's wall-clock expiry into a remaining span: expiry 60 s ahead gives
    // 60,000,000 micros. Too long a span is refused, while one within the range is still cut to
    // the authorization's own maximum.
    const std::int64_t spanMicros = lease.expiresAt.micros() - now.micros();
    if (spanMicros <= 0 || spanMicros > MaxLeaseAheadSeconds * kMicrosPerSecond)
        throw RegistryAuthorizationUnavailable(QStringLiteral("the transport lease duration is outside the permitted range"));
    return std::chrono::microseconds(
        std::min<std::int64_t>(spanMicros, std::chrono::microseconds(ClinicalTransportAuthorization::MaxDuration).count()));
}

void RegistryAuthorizedClinicalRuntime::applyNow(std::optional<ClinicOperatingMode> mode, bool renewal)
{
    if (!mode) {
        _mode.reset();
        cancelRenewal();
        // Revoked before the inner runtime is stopped, so the authorization is already gone even
        // if the stop throws.
        _authorization.revoke();
        _inner.apply(std::nullopt);  // a failure of the forced stop reaches the caller
        return;
    }
    // The same device confirmed again while its transports run: renew the lease in place.
    if (_mode == mode && _authorization.isAuthorized()) {
        try {
            const TransportAuthorizationLease lease = _freshLease();
            const std::chrono::microseconds duration = leaseDuration(lease);
            // When the renewal is not accepted, control falls through to the full pass, for a
            // timed renewal as well.
            if (_authorization.renewStrict(duration, lease.authorizationRevision,
                                           ClinicalDriveBindingIdentity{lease.googleIssuer, lease.googleSubject,
                                                                        lease.googleBindingGeneration})) {
                scheduleRenewal(duration);
                return;
            }
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            if (isRegistryDenial(failure)) {
                _mode.reset();
                cancelRenewal();
                _authorization.revoke();
                // A failure to stop is swallowed here so that the denial is what the caller
                // receives.
                try {
                    _inner.apply(std::nullopt);
                } catch (...) {
                }
                throw;
            }
            // A renewal that cannot get a lease lets the lease run out (the transports stop at
            // their next step); a gate pass asks again below and decides.
            if (renewal)
                return;
        }
    }
    fullPass(*mode);
}

void RegistryAuthorizedClinicalRuntime::fullPass(ClinicOperatingMode mode)
{
    // From the revocation to the registry's answer the lease is being asked for: a step staff
    // start meanwhile (Sync now right after a start) waits for the answer.
    _authorization.beginLeaseRequest();
    auto requested = qScopeGuard([this] { _authorization.endLeaseRequest(); });
    // Forgotten up front, so after a failure anywhere below the next call with the same mode takes
    // a full pass again instead of a renewal.
    _mode.reset();
    cancelRenewal();
    _authorization.revoke();
    _inner.apply(std::nullopt);  // a failure of the forced stop reaches the caller

    std::chrono::microseconds duration{0};
    try {
        const TransportAuthorizationLease lease = _freshLease();
        duration = leaseDuration(lease);
        _authorization.activateStrict(duration, lease.authorizationRevision,
                                      ClinicalDriveBindingIdentity{lease.googleIssuer, lease.googleSubject,
                                                                   lease.googleBindingGeneration});
        // The request ends here, before the transports start, so waiting steps do not also wait
        // for that start. On the failure paths the guard ends it instead.
        requested.dismiss();
        _authorization.endLeaseRequest();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (isRegistryDenial(failure))
            throw;
        endQuietly(failure);
        return;
    }

    try {
        _inner.apply(mode);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The lease was granted but the start failed, so the authorization is withdrawn and a
        // partly started runtime is stopped; the first failure is the one judged and reported.
        _authorization.revoke();
        try {
            _inner.apply(std::nullopt);
        } catch (...) {
        }
        if (isRegistryDenial(failure))
            throw;
        endQuietly(failure);
        return;
    }
    // Recorded only after a successful start, which is what lets later calls treat the mode as
    // running.
    _mode = mode;
    scheduleRenewal(duration);
    if (_onStarted) {
        // The transports are already up, so a failing callback must not turn the pass into a
        // failure.
        try {
            _onStarted();
        } catch (...) {
        }
    }
}
