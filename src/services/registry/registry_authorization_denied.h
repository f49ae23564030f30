#pragma once

#include "runtime/halvyra_error.h"
#include "services/registry/registry_rpc_error_codes.h"

#include <initializer_list>
#include <optional>

// The registry refused the call with one of its known codes
// (RegistryRpcErrorCodes); the message is that code, and refusal() its value, which is
// what a caller branches on.
class RegistryAuthorizationDenied : public HalvyraError {
public:
    using Code = RegistryRpcErrorCodes::Code;

    explicit RegistryAuthorizationDenied(QString code)
        : HalvyraError(std::move(code)), _refusal(RegistryRpcErrorCodes::fromText(message()))
    {
    }
    explicit RegistryAuthorizationDenied(Code code) : RegistryAuthorizationDenied(RegistryRpcErrorCodes::text(code)) {}
    const char* typeName() const noexcept override { return "RegistryAuthorizationDenied"; }

    // The code's value; none only for a code outside the registry's set (which the
    // reply readers refuse as malformed before it could be thrown).
    std::optional<Code> refusal() const noexcept { return _refusal; }
    bool is(Code code) const noexcept { return _refusal == code; }
    bool isAnyOf(std::initializer_list<Code> codes) const noexcept
    {
        for (const Code code : codes)
            if (_refusal == code)
                return true;
        return false;
    }

private:
    std::optional<Code> _refusal;
};
