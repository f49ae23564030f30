#pragma once

#include "runtime/halvyra_error.h"

// An HTTP exchange with a hosted service failed before a usable reply: no
// connection, TLS refused, a status other than 200, a redirect, a reply over its
// bound. The message is a code ("http_status_503", "http_redirect_refused",
// "tls_failed", "connection_failed", ...). Time-outs are RegistryCallTimeout.
class RegistryTransportFailure : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryTransportFailure"; }
};
