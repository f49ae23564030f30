#pragma once

#include "runtime/halvyra_error.h"

// The privileged-action guard refused a bill payment change; the message is its denial code
// ("guard_unavailable", "presence_cancelled", "session_expired", ...).
class BillPaymentRefused : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "BillPaymentRefused"; }
};
