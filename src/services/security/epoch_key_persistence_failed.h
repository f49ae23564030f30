#pragma once

#include "runtime/halvyra_error.h"

// Of the epoch key store: an epoch key write did not stick, or the store is in a state that forbids the write. Carries nothing; its text is the class name.
class EpochKeyPersistenceFailed : public HalvyraError {
public:
    EpochKeyPersistenceFailed() : HalvyraError(QStringLiteral("EpochKeyPersistenceFailed")) {}
    const char* typeName() const noexcept override { return "EpochKeyPersistenceFailed"; }
};
