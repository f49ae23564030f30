#pragma once

#include "runtime/halvyra_error.h"

// The registry could not be configured at start-up (a bad origin, a key that is not
// the pinned one, session storage that cannot be read). Carries nothing; its text
// is the class name. Start-up ends on the failure screen.
class SupabaseRegistryUnavailable : public HalvyraError {
public:
    SupabaseRegistryUnavailable() : HalvyraError(QStringLiteral("SupabaseRegistryUnavailable")) {}
    const char* typeName() const noexcept override { return "SupabaseRegistryUnavailable"; }
};
