#pragma once

#include "runtime/halvyra_error.h"

// The one refusal of the recovery preview's image decoder, whatever the cause; it carries none.
class MediaRecoveryImageRejected : public HalvyraError {
public:
    MediaRecoveryImageRejected() : HalvyraError(QStringLiteral("MediaRecoveryImageRejected()")) {}
    const char* typeName() const noexcept override { return "MediaRecoveryImageRejected"; }
};
