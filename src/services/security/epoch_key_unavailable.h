#pragma once

#include "runtime/halvyra_error.h"

// Of the epoch key store: no usable epoch key, or the stored epoch data is unreadable. Carries nothing; its text is the class name.
class EpochKeyUnavailable : public HalvyraError {
public:
    EpochKeyUnavailable() : HalvyraError(QStringLiteral("EpochKeyUnavailable")) {}
    const char* typeName() const noexcept override { return "EpochKeyUnavailable"; }
};
