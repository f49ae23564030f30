#pragma once

#include "runtime/halvyra_error.h"

// The device proof secret cannot be read, created or decoded. Carries nothing.
class DeviceProofUnavailable : public HalvyraError {
public:
    DeviceProofUnavailable() : HalvyraError(QStringLiteral("DeviceProofUnavailable")) {}
    const char* typeName() const noexcept override { return "DeviceProofUnavailable"; }
};
