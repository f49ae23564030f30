#pragma once

#include "runtime/halvyra_error.h"

// Of an epoch rotation: the activation request or the registry's answer is inconsistent. Carries nothing; its text is the class name.
class EpochActivationInvalid : public HalvyraError {
public:
    EpochActivationInvalid() : HalvyraError(QStringLiteral("EpochActivationInvalid")) {}
    const char* typeName() const noexcept override { return "EpochActivationInvalid"; }
};
