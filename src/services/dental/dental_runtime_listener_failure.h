#pragma once

#include "runtime/halvyra_error.h"

// A listener of a dental runtime slot failed while a publication notified it.
class DentalRuntimeListenerFailure : public HalvyraError {
public:
    explicit DentalRuntimeListenerFailure(const QString& error)
        : HalvyraError(QStringLiteral("Dental runtime listener failed: ") + error)
    {
    }
    const char* typeName() const noexcept override { return "DentalRuntimeListenerFailure"; }
};
