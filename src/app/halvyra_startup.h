#pragma once

#include "app/app_startup_disposition.h"
#include "platform/clinical_runtime_platform.h"
#include "app/clinical_service_initializers.h"
#include "services/security/device_crypto_capabilities.h"

#include <QString>
#include <functional>
#include <optional>

// The staged start-up after the splash: platform, device crypto, the four services, the
// capability publication, the dental runtime, then the clinical application, one after the
// other. Every step is a synchronous call; the whole sequence runs on a start-up worker thread,
// and the steps that touch the UI (show-clinical, show-failure, show-unsupported) are handed to
// the UI thread by the caller.
//
// The sequence ends on exactly one screen: a failure of the platform step, of the dental runtime
// or of show-clinical ends on the failure screen too, so the splash never stays up.
struct HalvyraStartupSteps {
    std::function<void()> initializePlatform;
    // Returns the capabilities (degraded ones included); a failure means unsupported.
    std::function<DeviceCryptoCapabilities()> deviceCrypto;
    // Failures ignored.
    std::function<void()> publishCapability;
    // Composes and installs the dental module runtime.
    std::function<void()> composeDentalRuntime;
    std::function<void()> showClinical;
    std::function<void()> showFailure;
    std::function<void(ClinicalRuntimePlatform platform, std::optional<QString> reason)> showUnsupported;
};

// The device-crypto step runs after the platform step and before the database step; when it
// fails, the unsupported screen shows and nothing after it runs.
AppStartupDisposition startHalvyra(const ClinicalServiceInitializers& initializers, const HalvyraStartupSteps& steps);
AppStartupDisposition bootstrapApp(const ClinicalServiceInitializers& initializers, const HalvyraStartupSteps& steps);
