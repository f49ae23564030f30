#pragma once

// How a start ended: the clinical application is shown, the device's security foundation is
// missing (the unsupported-platform screen), or a service could not be opened (the failure screen).
enum class AppStartupDisposition { clinical, securityUnavailable, initializationFailed };
