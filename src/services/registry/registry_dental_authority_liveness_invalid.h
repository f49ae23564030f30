#pragma once

#include "runtime/halvyra_error.h"

// The registry's dental authority liveness could not be had or was out of shape; the code says
// which part ("transport", "timeout", "response", "server_time", "result.key_epoch", ...).
class RegistryDentalAuthorityLivenessInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryDentalAuthorityLivenessInvalid"; }
    // "RegistryDentalAuthorityLivenessInvalid(" + code + ")".
    QString text() const { return QStringLiteral("RegistryDentalAuthorityLivenessInvalid(") + code() + u')'; }
};
