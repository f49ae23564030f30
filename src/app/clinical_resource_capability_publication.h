#pragma once

#include "services/serial_operation_tail.h"

#include <QString>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

class ClinicalResourceCapabilityDeviceKeys;
class ClinicalResourceCapabilityLocalTrust;
class Clock;
class DeviceKeyGateway;
class LocalDbService;

// When this device publishes its signed clinical-resource capability receipt, and what goes into
// it: once at start-up after the four services opened, and each time the database service
// records that the device became authorised. Attempts run one after another on a tail; a failed
// attempt reaches only its caller (who ignores it) and never blocks the next one.
class ClinicalResourceCapabilityPublication {
public:
    struct Dependencies {
        LocalDbService* database = nullptr;
        // The device signing key (the program's device-key gateway through
        // GatewayCapabilityDeviceKeys).
        std::shared_ptr<ClinicalResourceCapabilityDeviceKeys> deviceKeys;
        QString applicationVersion;
        QString buildNumber;
        std::shared_ptr<const Clock> clock;            // default the system clock
        ClinicalResourceCapabilityLocalTrust* trust = nullptr;  // default the process's
    };

    explicit ClinicalResourceCapabilityPublication(Dependencies dependencies);
    // Over the program's device-key gateway, the build's version and the system clock.
    static std::shared_ptr<ClinicalResourceCapabilityPublication> forProgram(LocalDbService& database,
                                                                             std::shared_ptr<DeviceKeyGateway> gateway);

    // One attempt chained behind the tail; the future carries its failure.
    std::shared_future<void> publishClinicalResourceCapability();
    // One attempt now: nothing without a device id, otherwise the publisher's publishIfDue.
    void publishClinicalResourceCapabilityNow();
    // Returns once the attempts chained so far have ended (the program's end waits for them
    // before the database closes).
    void settle() { _tail.settle(); }

    // The version the receipt declares: the version, then "+" and the build number when that is
    // not blank.
    static QString applicationVersionText(const QString& version, const QString& buildNumber);
    // This build's version and build number (empty when none), as the program declares them.
    static QString programVersion();
    static QString programBuildNumber();
    // " 3 " reads 3; absent or not an integer gives the fallback.
    static std::int64_t integerSetting(const std::optional<QString>& value, std::int64_t fallback);

private:
    Dependencies _deps;
    SerialOperationTail _tail;
};
