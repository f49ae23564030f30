#pragma once

#include "services/access_gate/clinic_operating_mode.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class ClinicalTransportAuthorization;
class ClinicalTransports;

// Runs Drive and LAN only under an active transport authorization. `apply` is serialised (one
// pass at a time, in order; a failed pass never blocks the next): with `registryGoverned` it
// starts Drive and then LAN under the authorization's current generation (or, when both already
// run, checks that generation is still in force); with no mode it clears the sensitive caches
// and stops both. The registry's stop callbacks (`stopDriveFromRegistry`, `stopLanFromRegistry`)
// are not serialised: they act on the flags at once, also while a pass is starting.
class AuthorizationAwareClinicalRuntime {
public:
    AuthorizationAwareClinicalRuntime(ClinicalTransports& transports, ClinicalTransportAuthorization& authorization,
                                      std::function<void()> clearSensitiveCaches);

    void apply(std::optional<ClinicOperatingMode> mode);
    void stopDriveFromRegistry();
    void stopLanFromRegistry();

    bool driveStarted() const;
    bool lanStarted() const;
    std::optional<std::uint64_t> recordedGeneration() const;

private:
    void applyNow(std::optional<ClinicOperatingMode> mode);
    void stopTransports();

    ClinicalTransports& _transports;
    ClinicalTransportAuthorization& _authorization;
    std::function<void()> _clearSensitiveCaches;
    std::mutex _tail;
    mutable std::mutex _flags;
    bool _driveStarted = false;
    bool _lanStarted = false;
    std::optional<std::uint64_t> _generation;
};
