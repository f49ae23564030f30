#pragma once

#include "runtime/halvyra_error.h"

// The one outcome of opening a PDF for a recovery preview: every PDF is refused.
class MediaRecoveryPdfRejected : public HalvyraError {
public:
    MediaRecoveryPdfRejected() : HalvyraError(QStringLiteral("MediaRecoveryPdfRejected()")) {}
    const char* typeName() const noexcept override { return "MediaRecoveryPdfRejected"; }
};
