#include "halvyra_startup.h"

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

AppStartupDisposition startHalvyra(const std::function<void()>& initializeAll, const HalvyraStartupSteps& steps)
{
    try {
        if (steps.initializePlatform)
            steps.initializePlatform();
    } catch (...) {
        return fail(steps, std::current_exception());
    }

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
        if (initializeAll)
            initializeAll();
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
    return startHalvyra([&initializers] { initializers.initializeAll(); }, steps);
}
