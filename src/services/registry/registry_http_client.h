#pragma once

#include "services/registry/registry_http_request.h"

#include <QList>
#include <QSslCertificate>
#include <chrono>
#include <memory>

// The HTTP client of the hosted services (registry RPC and auth, Google, Google Drive, public
// holidays): HTTP/1.1 over QSslSocket. It owns one network thread with its own event loop, where
// the connections live; `send` may be called from any other thread and blocks until the exchange
// ends. Connections are kept open between exchanges with the same host (a few per host, for under
// a minute) and carry TCP_NODELAY, so that a request's head and body leave at once. Every exchange:
//  - is https with the peer's certificate and name verified (against the system's
//    authorities and the extra ones of the options, or against the set given in
//    the options, never switched off);
//  - follows no redirect (a 3xx reply is RegistryTransportFailure "http_redirect_refused");
//  - ends within the budget (head and body together), else RegistryCallTimeout;
//  - reads at most the request's bound of body bytes, else
//    BoundedByteStreamException(limit code), and the connection is dropped;
//  - fails with RegistryTransportFailure on a network or TLS error or a reply that breaks
//    HTTP's framing ("tls_failed", "connection_failed", "network_error"); a kept connection
//    that the host had closed before answering is replaced once, transparently;
//  - refuses a method or header that would break the request's head (StateError
//    "http_request_invalid"), before anything is sent.
// A reply whose connection ends inside its body is returned as far as it came (callers compare it
// with its Content-Length). Statuses other than 3xx are returned; what they mean is the caller's.
class RegistryHttpClient {
public:
    static constexpr std::chrono::milliseconds DefaultBudget{20'000};

    struct Options {
        std::chrono::milliseconds budget = DefaultBudget;
        // Non-empty: the only authorities trusted (tests pass their own CA).
        QList<QSslCertificate> caCertificates;
        // Trusted in addition to the system's when `caCertificates` is empty (a build
        // against the local stand-in: SupabaseConfig::trustedCaFile).
        QList<QSslCertificate> extraCaCertificates;
        // Non-zero: an exchange that receives nothing for this long (no head, no body bytes)
        // fails with RegistryCallTimeout too, whatever is left of the budget.
        std::chrono::milliseconds idleTimeout{0};
    };

    RegistryHttpClient();
    explicit RegistryHttpClient(Options options);
    ~RegistryHttpClient();
    RegistryHttpClient(const RegistryHttpClient&) = delete;
    RegistryHttpClient& operator=(const RegistryHttpClient&) = delete;

    RegistryHttpResponse send(const RegistryHttpRequest& request);
    // Cancels exchanges in flight and stops the network thread; later sends fail
    // with RegistryTransportFailure "http_client_closed". Idempotent.
    void close();

    const Options& options() const noexcept;

private:
    struct State;
    std::unique_ptr<State> _state;
};
