#pragma once

#include "runtime/halvyra_error.h"

// Of the epoch key store: the request would move this device back to an older epoch. Carries nothing; its text is the class name.
class EpochRollbackRejected : public HalvyraError {
public:
    EpochRollbackRejected() : HalvyraError(QStringLiteral("EpochRollbackRejected")) {}
    const char* typeName() const noexcept override { return "EpochRollbackRejected"; }
};
