#include "services/security/device_crypto_startup_gate.h"

#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_platform_error.h"

#include <optional>

const DeviceCryptoStartupGate& DeviceCryptoStartupGate::instance()
{
    static const DeviceCryptoStartupGate gate;
    return gate;
}

DeviceCryptoCapabilities DeviceCryptoStartupGate::requireSupported(DeviceKeyGateway& gateway,
                                                                   UserPresenceAlgorithm required) const
{
    DeviceCryptoCapabilities caps;
    try {
        caps = gateway.capabilities();
    } catch (const DeviceCryptoUnavailable&) {
        throw;
    } catch (const std::exception&) {
        throw DeviceCryptoUnavailable(QStringLiteral("The device security capability check could not be completed."));
    }
    if (!caps.supported || !caps.hardwareBacked)
        throw DeviceCryptoUnavailable(
            caps.failureReason.value_or(QStringLiteral("This device has no hardware-backed security profile.")));
    std::optional<DevicePublicKeyBundle> bundle;
    try {
        bundle = gateway.ensureKeyBundle();
    } catch (const DeviceCryptoUnavailable&) {
        throw;
    } catch (const DevicePlatformError& e) {
        if (e.errorMessage() && !e.errorMessage()->isEmpty())
            throw DeviceCryptoUnavailable(QStringLiteral("The device sign-in key could not be created or unlocked: ") +
                                          *e.errorMessage());
        throw DeviceCryptoUnavailable(QStringLiteral("The device sign-in key could not be created or unlocked."));
    } catch (const std::exception&) {
        throw DeviceCryptoUnavailable(QStringLiteral("The device sign-in key could not be created or unlocked."));
    }
    if (caps.userPresenceAlgorithm != required || bundle->userPresenceAlgorithm() != required ||
        bundle->keyGeneration() <= 0)
        throw DeviceCryptoUnavailable(QStringLiteral("The device sign-in key is not of the required type."));
    return caps;
}
