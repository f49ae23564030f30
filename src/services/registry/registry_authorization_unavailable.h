#pragma once

#include "runtime/halvyra_error.h"

// The registry could not confirm this device's authorisation (unreachable, a
// transport failure, a reply out of shape, a session that is not "authorized").
// The message is the reason: a code, a short text or the causing failure's text;
// empty when none is known.
class RegistryAuthorizationUnavailable : public HalvyraError {
public:
    explicit RegistryAuthorizationUnavailable(QString reason = QString()) : HalvyraError(std::move(reason)) {}
    const char* typeName() const noexcept override { return "RegistryAuthorizationUnavailable"; }
};
