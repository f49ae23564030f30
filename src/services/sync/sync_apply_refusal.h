#pragma once

#include "runtime/halvyra_error.h"

// A refusal that every device makes alike: the apply engine ends the event quarantined with
// the code and keeps what the refusing step had written before it refused.
class SyncApplyRefusal : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "SyncApplyRefusal"; }
};
