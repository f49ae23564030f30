#pragma once

#include "runtime/halvyra_error.h"

#include <exception>

// The registry could not confirm this device's authorisation (unreachable, a
// transport failure, a reply out of shape, a session that is not "authorized").
// The message is the reason: a code, a short text or the causing failure's text;
// empty when none is known. `cause` is the failure underneath, when one is known.
class RegistryAuthorizationUnavailable : public HalvyraError {
public:
    explicit RegistryAuthorizationUnavailable(QString reason = QString(), std::exception_ptr cause = nullptr)
        : HalvyraError(std::move(reason)), _cause(std::move(cause))
    {
    }
    const char* typeName() const noexcept override { return "RegistryAuthorizationUnavailable"; }
    const std::exception_ptr& cause() const noexcept { return _cause; }

private:
    std::exception_ptr _cause;
};
