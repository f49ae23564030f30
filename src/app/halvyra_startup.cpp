#include "app/halvyra_startup.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/security/device_crypto_unavailable.h"

#include <exception>

namespace {

AppStartupDisposition fail(const HalvyraStartupSteps& steps, const std::exception_ptr& failure)
{
    HV_DEBUG("[Startup] ", QStringLiteral("initialization_failed ") + HalvyraError::typeNameOf(failure));
    if (steps.showFailure)
        steps.showFailure();
    return AppStartupDisposition::initializationFailed;
}

}  // namespace

AppStartupDisposition startHalvyra(const ClinicalServiceInitializers& initializers, const HalvyraStartupSteps& steps)
{
    try {
        if (steps.initializePlatform)
            steps.initializePlatform();
    } catch (...) {
        return fail(steps, std::current_exception());
    }

    // The device-crypto step ends before any service opens: when it fails, the unsupported
    // screen shows and no database, registry or media service is started. Its degraded answer
    // (device crypto unavailable) is a result, not a failure, and the start goes on.
    try {
        if (steps.deviceCrypto)
            (void)steps.deviceCrypto();
    } catch (const DeviceCryptoUnavailable& e) {
        if (steps.showUnsupported)
            steps.showUnsupported(ClinicalRuntimePlatform::windows, e.reason());
        return AppStartupDisposition::securityUnavailable;
    } catch (...) {
        if (steps.showUnsupported)
            steps.showUnsupported(ClinicalRuntimePlatform::windows, std::nullopt);
        return AppStartupDisposition::securityUnavailable;
    }

    try {
        initializers.initializeAll();
    } catch (...) {
        return fail(steps, std::current_exception());
    }

    try {
        if (steps.publishCapability)
            steps.publishCapability();
    } catch (...) {
        // The next trigger publishes again.
    }

    try {
        if (steps.composeDentalRuntime)
            steps.composeDentalRuntime();
        if (steps.showClinical)
            steps.showClinical();
    } catch (...) {
        return fail(steps, std::current_exception());
    }
    return AppStartupDisposition::clinical;
}

AppStartupDisposition bootstrapApp(const ClinicalServiceInitializers& initializers, const HalvyraStartupSteps& steps)
{
    return startHalvyra(initializers, steps);
}
