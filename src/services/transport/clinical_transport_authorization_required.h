#pragma once

#include "runtime/halvyra_error.h"

// A transport step found no active transport authorization, or not the one it started under
// (revoked, renewed or expired since). The message is the class name.
class ClinicalTransportAuthorizationRequired : public HalvyraError {
public:
    ClinicalTransportAuthorizationRequired() : HalvyraError(QStringLiteral("ClinicalTransportAuthorizationRequired")) {}
    const char* typeName() const noexcept override { return "ClinicalTransportAuthorizationRequired"; }
};
