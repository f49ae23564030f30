#pragma once

#include "runtime/halvyra_error.h"

// Of an epoch rotation: the activation failed twice for another reason. Carries nothing; its text is the class name.
class EpochActivationFailed : public HalvyraError {
public:
    EpochActivationFailed() : HalvyraError(QStringLiteral("EpochActivationFailed")) {}
    const char* typeName() const noexcept override { return "EpochActivationFailed"; }
};
