/*
 * Keeps one process-wide gateway behind a mutex and forwards custody questions to it. Registration
 * and withdrawal change the pointer under the lock; reading and releasing first take a copy of it
 * and then call the gateway. Without a gateway, or when it throws, read answers undecided, and a
 * failed release is only logged.
 */
#include "services/security/device_key_custody_report.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/security/resilient_device_key_gateway.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::shared_ptr<ResilientDeviceKeyGateway> g_gateway;

std::shared_ptr<ResilientDeviceKeyGateway> registered()
{
    // The lock covers only the copy: the gateway's own calls run outside it, and the copied
    // pointer keeps the gateway alive if it is withdrawn meanwhile.
    std::lock_guard lock(g_mutex);
    return g_gateway;
}

}  // namespace

void DeviceKeyCustodyReport::registerGateway(std::shared_ptr<ResilientDeviceKeyGateway> gateway)
{
    std::lock_guard lock(g_mutex);
    if (!g_gateway)
        g_gateway = std::move(gateway);
}

void DeviceKeyCustodyReport::unregisterGateway(const ResilientDeviceKeyGateway* gateway)
{
    std::lock_guard lock(g_mutex);
    // Comparing addresses keeps a gateway whose registration was ignored from withdrawing the one
    // in force.
    if (g_gateway.get() == gateway)
        g_gateway.reset();
}

DeviceKeyCustody DeviceKeyCustodyReport::read()
{
    const auto gateway = registered();
    if (!gateway)
        return DeviceKeyCustody::undecided;
    try {
        return gateway->custody();
    } catch (const std::exception& e) {
        HV_DEBUG("[DeviceKeys] ", QStringLiteral("custody unreadable: ") + HalvyraError::typeNameOf(e));
        return DeviceKeyCustody::undecided;
    }
}

void DeviceKeyCustodyReport::releaseCustodyForReenrollment()
{
    const auto gateway = registered();
    if (!gateway)
        return;
    try {
        gateway->releaseCustodyForReenrollment();
    } catch (const std::exception& e) {
        HV_DEBUG("[DeviceKeys] ", QStringLiteral("custody release failed: ") + HalvyraError::typeNameOf(e));
    }
}
