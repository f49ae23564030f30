#pragma once

#include "runtime/halvyra_error.h"

// Of an epoch rotation: the registry refused the activation because the clinic's device roster changed since the preparation. Carries nothing; its text is the class name.
class EpochRosterChanged : public HalvyraError {
public:
    EpochRosterChanged() : HalvyraError(QStringLiteral("EpochRosterChanged")) {}
    const char* typeName() const noexcept override { return "EpochRosterChanged"; }
};
