#pragma once

#include "runtime/halvyra_error.h"

// A media recovery, publication or Drive media step found that its authority (the database,
// the sync lifecycle, the transport lease, a live patient) no longer holds. Carries nothing, so
// that the cause is never shown.
class MediaRecoveryEnqueueDenied : public HalvyraError {
public:
    MediaRecoveryEnqueueDenied() : HalvyraError(QStringLiteral("MediaRecoveryEnqueueDenied")) {}
    const char* typeName() const noexcept override { return "MediaRecoveryEnqueueDenied"; }
};
