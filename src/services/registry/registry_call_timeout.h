#pragma once

#include "runtime/halvyra_error.h"

// A call to a hosted service did not complete (head and body) within its budget.
// Carries nothing; its text is the class name.
class RegistryCallTimeout : public HalvyraError {
public:
    RegistryCallTimeout() : HalvyraError(QStringLiteral("RegistryCallTimeout")) {}
    const char* typeName() const noexcept override { return "RegistryCallTimeout"; }
};
