/*
 * Runs the start-up steps and turns their outcome into one disposition, showing the matching
 * screen on the way. The device crypto probe runs on its own thread while the initializers work,
 * and its result is collected in the callback given to initializeAll or, if that was not reached,
 * in the error path. A failed probe takes precedence over a failed initializer. Failing to publish
 * the capability does not stop the start.
 */
#include "halvyra_startup.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/security/device_crypto_unavailable.h"

#include <exception>
#include <future>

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

    // The probe's outcome: none when it passed.
    std::future<std::exception_ptr> crypto = std::async(std::launch::async, [&steps]() -> std::exception_ptr {
        // A failure is returned as a value rather than thrown, so get() yields null for a pass and
        // the exception otherwise. Capturing the steps by reference holds because a future from
        // std::async waits for its task when destroyed.
        try {
            if (steps.deviceCrypto)
                (void)steps.deviceCrypto();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
    // Only DeviceCryptoUnavailable carries a reason for the screen; any other failure shows it
    // without one.
    const auto unsupported = [&](const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const DeviceCryptoUnavailable& e) {
            if (steps.showUnsupported)
                steps.showUnsupported(ClinicalRuntimePlatform::windows, e.reason());
        } catch (...) {
            if (steps.showUnsupported)
                steps.showUnsupported(ClinicalRuntimePlatform::windows, std::nullopt);
        }
    };
    // A type local to this function, so its handler cannot mistake an initializer's own exception
    // for a failed probe.
    struct CryptoUnavailable {};
    try {
        initializers.initializeAll([&] {
            // get() may be called once and leaves the future invalid, which the error path below
            // relies on.
            if (const std::exception_ptr failure = crypto.get()) {
                unsupported(failure);
                throw CryptoUnavailable{};
            }
        });
    } catch (const CryptoUnavailable&) {
        return AppStartupDisposition::securityUnavailable;
    } catch (...) {
        // A failed database step: the probe has still to end before the screen is chosen, and a
        // failed probe wins (the device cannot run the clinic at all).
        const std::exception_ptr failure = std::current_exception();
        // Still valid means the callback never collected the probe; if it did and the probe
        // passed, the failure came from a later step and is reported as such.
        if (crypto.valid()) {
            if (const std::exception_ptr probe = crypto.get()) {
                unsupported(probe);
                return AppStartupDisposition::securityUnavailable;
            }
        }
        return fail(steps, failure);
    }

    try {
        if (steps.publishCapability)
            steps.publishCapability();
    } catch (...) {
        // The next trigger publishes again.
    }

    // Both steps share one handler, so if composing the dental runtime throws, the clinical screen
    // is not shown.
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
