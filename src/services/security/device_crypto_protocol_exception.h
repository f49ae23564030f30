#pragma once

#include "runtime/halvyra_error.h"

// An answer of the device's key holder broke the contract (shape, key, identifier or
// signature), or an argument key is not a valid P-256 SPKI. Carries nothing.
class DeviceCryptoProtocolException : public HalvyraError {
public:
    DeviceCryptoProtocolException() : HalvyraError(QStringLiteral("DeviceCryptoProtocolException")) {}
    const char* typeName() const noexcept override { return "DeviceCryptoProtocolException"; }
};
