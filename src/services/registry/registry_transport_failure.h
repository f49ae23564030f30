#pragma once

#include "runtime/halvyra_error.h"

#include <optional>

// An HTTP exchange with a hosted service failed before a usable reply: no
// connection, TLS refused, a status other than 200, a redirect, a reply over its
// bound. The message is a code ("http_status_503", "http_redirect_refused",
// "tls_failed", "connection_failed", ...). Time-outs are RegistryCallTimeout.
class RegistryTransportFailure : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    // The service answered with a status other than 200: "http_status_" and the status.
    static RegistryTransportFailure forHttpStatus(int status)
    {
        RegistryTransportFailure failure(QStringLiteral("http_status_") + QString::number(status));
        failure._httpStatus = status;
        return failure;
    }
    // The service could not be reached or the connection broke ("connection_failed",
    // "network_error"), as opposed to one that answered or refused the connection's security.
    static RegistryTransportFailure unreachable(QString code)
    {
        RegistryTransportFailure failure(std::move(code));
        failure._unreachable = true;
        return failure;
    }
    const char* typeName() const noexcept override { return "RegistryTransportFailure"; }
    // The status the service answered with, for a failure made by forHttpStatus.
    std::optional<int> httpStatus() const noexcept { return _httpStatus; }
    bool isUnreachable() const noexcept { return _unreachable; }

private:
    std::optional<int> _httpStatus;
    bool _unreachable = false;
};
