/*
 * Starts and stops the two transports around three shared values: a started flag for each and the
 * generation they were started under. _tail keeps passes apart, while _flags guards only those
 * values and is not held across a transport call, so a registry stop can act while a start is
 * still inside a transport.
 */
#include "app/authorization_aware_clinical_runtime.h"

#include "app/clinical_transports.h"
#include "services/transport/clinical_transport_authorization.h"

#include <exception>

AuthorizationAwareClinicalRuntime::AuthorizationAwareClinicalRuntime(ClinicalTransports& transports,
                                                                     ClinicalTransportAuthorization& authorization,
                                                                     std::function<void()> clearSensitiveCaches)
    : _transports(transports), _authorization(authorization), _clearSensitiveCaches(std::move(clearSensitiveCaches))
{
}

void AuthorizationAwareClinicalRuntime::apply(std::optional<ClinicOperatingMode> mode)
{
    // Held for the whole pass and not recursive, so neither the transports nor the cache clearer
    // may call apply on this thread.
    std::lock_guard tail(_tail);
    applyNow(mode);
}

void AuthorizationAwareClinicalRuntime::applyNow(std::optional<ClinicOperatingMode> mode)
{
    if (!mode) {
        std::exception_ptr first;
        try {
            if (_clearSensitiveCaches)
                _clearSensitiveCaches();
        } catch (...) {
            first = std::current_exception();
        }
        // Runs even when the clearing threw; the first error is kept and rethrown after both
        // steps.
        try {
            stopTransports();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
        if (first)
            std::rethrow_exception(first);
        return;
    }

    const std::uint64_t generation = _authorization.currentGeneration();
    bool bothStarted = false;
    std::optional<std::uint64_t> recorded;
    {
        std::lock_guard lock(_flags);
        bothStarted = _driveStarted && _lanStarted;
        recorded = _generation;
    }
    if (bothStarted) {
        // With 7 recorded and 8 now current, it is 7 that is checked, since the running transports
        // were started under it.
        _authorization.ensureCurrent(recorded.value_or(generation));
        return;
    }
    try {
        {
            std::lock_guard lock(_flags);
            // Set before the call, so that a registry stop during it, or the rollback after a
            // throw, finds the flag and reaches stopDrive.
            _driveStarted = true;
        }
        _transports.initializeDrive();
        // A refusal here rolls Drive back before LAN is started.
        _authorization.ensureCurrent(generation);
        {
            std::lock_guard lock(_flags);
            _lanStarted = true;
        }
        _transports.initializeLan();
        _authorization.ensureCurrent(generation);
        std::lock_guard lock(_flags);
        _generation = generation;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            stopTransports();
        } catch (...) {
            // The start's failure is the one reported.
        }
        std::rethrow_exception(failure);
    }
}

void AuthorizationAwareClinicalRuntime::stopTransports()
{
    std::exception_ptr first;
    try {
        stopLanFromRegistry();
    } catch (...) {
        first = std::current_exception();
    }
    try {
        stopDriveFromRegistry();
    } catch (...) {
        if (!first)
            first = std::current_exception();
    }
    {
        // Both stops return early when their flag is already clear, so a generation recorded after
        // the registry stopped both is dropped only here.
        std::lock_guard lock(_flags);
        _generation.reset();
    }
    if (first)
        std::rethrow_exception(first);
}

void AuthorizationAwareClinicalRuntime::stopDriveFromRegistry()
{
    {
        std::lock_guard lock(_flags);
        if (!_driveStarted)
            return;
        // Cleared under the lock before the call, so of two stops at once only one reaches
        // stopDrive.
        _driveStarted = false;
        _generation.reset();
    }
    _transports.stopDrive();
}

void AuthorizationAwareClinicalRuntime::stopLanFromRegistry()
{
    {
        std::lock_guard lock(_flags);
        if (!_lanStarted)
            return;
        _lanStarted = false;
        _generation.reset();
    }
    _transports.stopLan();
}

bool AuthorizationAwareClinicalRuntime::driveStarted() const
{
    std::lock_guard lock(_flags);
    return _driveStarted;
}

bool AuthorizationAwareClinicalRuntime::lanStarted() const
{
    std::lock_guard lock(_flags);
    return _lanStarted;
}

std::optional<std::uint64_t> AuthorizationAwareClinicalRuntime::recordedGeneration() const
{
    std::lock_guard lock(_flags);
    return _generation;
}
