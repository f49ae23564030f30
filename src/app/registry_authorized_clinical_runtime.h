#pragma once

#include "services/access_gate/clinic_operating_mode.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <functional>
#include <mutex>
#include <optional>

class AuthorizationAwareClinicalRuntime;
class Clock;
class ClinicalTransportAuthorization;
struct TransportAuthorizationLease;

// Turns a gate pass into transport state under a fresh registry lease. A confirmed pass takes a
// fresh lease and accepts it only when it expires more than 0 s and at most 420 s after now.
// When the transports already run under a lease of the same revision and Drive binding, that
// lease is renewed for the shorter of the span and 300 s (same generation) and the running
// transports are left running. Otherwise the pass revokes the transport authorization, stops
// both transports, activates the authorization for that duration and starts Drive and then LAN.
// A pass without a mode revokes and stops. After each confirmed pass a renewal pass is due at
// 80 % of the lease's life (240 s of 300 s), so a confirmed device keeps its sessions; a renewal
// that cannot get a lease lets the lease lapse (the transports stop at their next step).
// A registry denial reaches the caller; any other failure of the lease or the start ends the
// pass quietly with both transports stopped, and is handed to `onQuietFailure` (with its code)
// so that the shell can say that sync did not start. Passes are serialised.
class RegistryAuthorizedClinicalRuntime {
public:
    using LeaseSource = std::function<TransportAuthorizationLease()>;
    using QuietFailure = std::function<void(const QString& code)>;

    static constexpr std::int64_t MaxLeaseAheadSeconds = 420;

    RegistryAuthorizedClinicalRuntime(LeaseSource freshLease, AuthorizationAwareClinicalRuntime& inner,
                                      ClinicalTransportAuthorization& authorization, const Clock& clock,
                                      QuietFailure onQuietFailure = nullptr, std::function<void()> onStarted = nullptr);

    ~RegistryAuthorizedClinicalRuntime();

    void apply(std::optional<ClinicOperatingMode> mode);
    // The renewal pass now (what the timer runs at 80 % of the lease): the last confirmed mode
    // again; nothing after a pass without a mode. Failures are handled as a pass's.
    void renewNow();
    // When the next renewal is due (steady clock), or none.
    std::optional<std::chrono::steady_clock::time_point> renewalDue() const;

    // A RegistryAuthorizationDenied "registry_device_denied" or clinic-account denial, also
    // when carried (nested) by a RegistryAuthorizationUnavailable.
    static bool isRegistryDenial(const std::exception_ptr& failure);
    // The short code of a failure, for the quiet-failure report (never patient data).
    static QString failureCode(const std::exception_ptr& failure);

private:
    void applyNow(std::optional<ClinicOperatingMode> mode, bool renewal);
    void fullPass(ClinicOperatingMode mode);
    std::chrono::microseconds leaseDuration(const TransportAuthorizationLease& lease) const;
    void scheduleRenewal(std::chrono::microseconds duration);
    void cancelRenewal();
    void endQuietly(const std::exception_ptr& failure);

    LeaseSource _freshLease;
    AuthorizationAwareClinicalRuntime& _inner;
    ClinicalTransportAuthorization& _authorization;
    const Clock& _clock;
    QuietFailure _onQuietFailure;
    std::function<void()> _onStarted;
    std::mutex _tail;
    std::optional<ClinicOperatingMode> _mode;  // the last confirmed mode (under _tail)

    mutable std::mutex _renewMutex;
    std::condition_variable _renewWake;
    std::optional<std::chrono::steady_clock::time_point> _renewDue;
    bool _stopping = false;
    std::thread _renewer;
};
