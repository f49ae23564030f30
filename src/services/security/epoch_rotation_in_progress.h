#pragma once

#include "runtime/halvyra_error.h"

// Of an epoch rotation: a different rotation is already running. Carries nothing; its text is the class name.
class EpochRotationInProgress : public HalvyraError {
public:
    EpochRotationInProgress() : HalvyraError(QStringLiteral("EpochRotationInProgress")) {}
    const char* typeName() const noexcept override { return "EpochRotationInProgress"; }
};
