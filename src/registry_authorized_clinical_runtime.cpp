/*
 * Runs each gate pass as a fixed sequence: revoke and stop, fetch a lease, check its span,
 * activate the authorization, start the transports. apply holds one lock for the whole sequence.
 * Both catch blocks ask isRegistryDenial whether to rethrow to the caller or to end through
 * endQuietly, which reports the code from failureCode.
 */
#include "registry_authorized_clinical_runtime.h"

#include "authorization_aware_clinical_runtime.h"
#include "runtime/clock.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_rpc_error_codes.h"
#include "services/registry/transport_authorization_lease.h"
#include "services/transport/clinical_transport_authorization.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

bool isDenialCode(const QString& code)
{
    return code == QLatin1String(RegistryRpcErrorCodes::DeviceDenied)
           || code == QLatin1String(RegistryRpcErrorCodes::ClinicAccountInactive);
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
}

void RegistryAuthorizedClinicalRuntime::apply(std::optional<ClinicOperatingMode> mode)
{
    // Held while the lease source and both callbacks run, and the mutex is not recursive: none of
    // them may call apply on this object.
    std::lock_guard tail(_tail);
    applyNow(mode);
}

bool RegistryAuthorizedClinicalRuntime::isRegistryDenial(const std::exception_ptr& failure)
{
    // An exception_ptr can't be inspected directly, so it is rethrown here to select a handler by
    // type. For an unavailable error one nested level is examined; any other failure counts as no
    // denial.
    try {
        std::rethrow_exception(failure);
    } catch (const RegistryAuthorizationDenied& denied) {
        return isDenialCode(denied.message());
    } catch (const RegistryAuthorizationUnavailable& unavailable) {
        // rethrow_nested of an empty nested_exception would end the process.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&unavailable);
        if (!nested || !nested->nested_ptr())
            return false;
        try {
            nested->rethrow_nested();
        } catch (const RegistryAuthorizationDenied& denied) {
            return isDenialCode(denied.message());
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

void RegistryAuthorizedClinicalRuntime::applyNow(std::optional<ClinicOperatingMode> mode)
{
    // Revoked before the stop, so the authorization is already withdrawn if stopping throws.
    // Without a mode the pass ends after these two steps.
    _authorization.revoke();
    _inner.apply(std::nullopt);  // a failure of the forced stop reaches the caller
    if (!mode)
        return;

    try {
        const TransportAuthorizationLease lease = _freshLease();
        // Read after the lease arrives, so time spent fetching it counts against its span.
        const Instant now = _clock.now();
        if (!lease.isFresh(now))
            throw RegistryAuthorizationUnavailable(QStringLiteral("the transport lease was already stale when it was issued"));
        const std::int64_t spanMicros = lease.expiresAt.micros() - now.micros();
        // With the 420 s limit, a lease ending 421 s from now is refused and one ending exactly
        // 420 s from now passes. The throw lands in the catch below and ends the pass quietly.
        if (spanMicros <= 0 || spanMicros > MaxLeaseAheadSeconds * kMicrosPerSecond)
            throw RegistryAuthorizationUnavailable(QStringLiteral("the transport lease duration is outside the permitted range"));
        // The cap shortens a long lease instead of refusing it: one with 400 s left is activated
        // for MaxDuration, one with 120 s left for 120,000,000 microseconds.
        const std::chrono::microseconds duration(
            std::min<std::int64_t>(spanMicros, std::chrono::microseconds(ClinicalTransportAuthorization::MaxDuration).count()));
        _authorization.activateStrict(duration, lease.authorizationRevision,
                                      ClinicalDriveBindingIdentity{lease.googleIssuer, lease.googleSubject,
                                                                   lease.googleBindingGeneration});
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (isRegistryDenial(failure))
            throw;
        endQuietly(failure);
        return;
    }

    try {
        _inner.apply(ClinicOperatingMode::registryGoverned);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A failed start may leave part of the transports running, so the authorization is
        // withdrawn and a stop is tried. An error from that stop is swallowed; the bare throw
        // below still rethrows the start failure, because the inner handler has ended by then.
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
    // The transports are already running, so an exception from this callback does not undo the
    // pass.
    if (_onStarted) {
        try {
            _onStarted();
        } catch (...) {
        }
    }
}
