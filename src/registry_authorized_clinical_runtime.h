#pragma once

#include "services/access_gate/clinic_operating_mode.h"

#include <QString>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

class AuthorizationAwareClinicalRuntime;
class Clock;
class ClinicalTransportAuthorization;
struct TransportAuthorizationLease;

// Turns a gate pass into transport state under a fresh registry lease. Every pass revokes the
// transport authorization and stops both transports first; a confirmed pass then takes a fresh
// lease, accepts it only when it expires more than 0 s and at most 420 s after now, activates
// the authorization for the shorter of that span and 300 s, and starts Drive and then LAN.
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

    void apply(std::optional<ClinicOperatingMode> mode);

    // A RegistryAuthorizationDenied "registry_device_denied" or clinic-account denial, also
    // when carried (nested) by a RegistryAuthorizationUnavailable.
    static bool isRegistryDenial(const std::exception_ptr& failure);
    // The short code of a failure, for the quiet-failure report (never patient data).
    static QString failureCode(const std::exception_ptr& failure);

private:
    void applyNow(std::optional<ClinicOperatingMode> mode);
    void endQuietly(const std::exception_ptr& failure);

    LeaseSource _freshLease;
    AuthorizationAwareClinicalRuntime& _inner;
    ClinicalTransportAuthorization& _authorization;
    const Clock& _clock;
    QuietFailure _onQuietFailure;
    std::function<void()> _onStarted;
    std::mutex _tail;
};
