#pragma once

#include "runtime/halvyra_error.h"

// An emergency recovery request could not be prepared. Carries nothing, so that
// nothing of the emergency code can leak through a message; its text is the class name.
class RegistryEmergencyRecoveryUnavailable : public HalvyraError {
public:
    RegistryEmergencyRecoveryUnavailable() : HalvyraError(QStringLiteral("RegistryEmergencyRecoveryUnavailable")) {}
    const char* typeName() const noexcept override { return "RegistryEmergencyRecoveryUnavailable"; }
};
