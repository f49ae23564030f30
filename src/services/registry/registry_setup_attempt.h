#pragma once

#include "services/registry/registry_enrollment_result.h"
#include "services/registry/registry_session.h"

#include <optional>

// One pass of device setup: the enrollment and, once the device is authorised, its session.
struct RegistrySetupAttempt {
    RegistryEnrollmentResult enrollment;
    std::optional<RegistrySession> session;
};
