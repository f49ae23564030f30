#pragma once

#include "runtime/halvyra_error.h"

// Of an epoch rotation: the rotation request or the registry's preparation is inconsistent. Carries nothing; its text is the class name.
class EpochPreparationInvalid : public HalvyraError {
public:
    EpochPreparationInvalid() : HalvyraError(QStringLiteral("EpochPreparationInvalid")) {}
    const char* typeName() const noexcept override { return "EpochPreparationInvalid"; }
};
