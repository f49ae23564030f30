#pragma once

#include "services/registry/registry_dental_authority_raw_rpc.h"
#include "services/registry/registry_dental_authority_response_reader.h"

#include <QElapsedTimer>
#include <QUrl>
#include <chrono>
#include <memory>

class RegistryHttpClient;
class SupabaseAuthClient;

// The liveness call over HTTPS: POST "<origin>/rest/v1/rpc/registry_v2_get_dental_authority_liveness"
// with the anonymous key, the bearer token and JSON in and out, no redirect followed, a reply of
// status 200 and at most 2,048 bytes, head and body within 20 seconds of the call's start
// (measured on the client's own monotonic stopwatch). A current Google registry sign-in is
// required first (RegistryGoogleSessionRequired, as for an empty token or anonymous key). Every
// other failure is RegistryDentalAuthorityLivenessInvalid: "configuration" (an origin that is not
// a bare https origin, found before anything is sent), "timeout", "response" (a body over the
// bound, declared or sent) or "transport" (network, status, redirect, a body cut short, anything
// unexpected). Blocks: any thread but the UI's.
class SupabaseRegistryDentalAuthorityRawRpc final : public RegistryDentalAuthorityRawRpc {
public:
    static constexpr const char* Path = "/rest/v1/rpc/registry_v2_get_dental_authority_liveness";
    static constexpr std::int64_t MaxReplyBytes = RegistryDentalAuthorityResponseReader::MaxBytes;
    static constexpr std::chrono::milliseconds Budget{20'000};

    SupabaseRegistryDentalAuthorityRawRpc(std::shared_ptr<SupabaseAuthClient> auth, std::shared_ptr<RegistryHttpClient> http,
                                          QString origin, QString anonKey);

    QByteArray invoke(const QByteArray& body, const QString& accessToken) override;

    // The request address, or "configuration".
    QUrl endpoint() const;

private:
    std::shared_ptr<SupabaseAuthClient> _auth;
    std::shared_ptr<RegistryHttpClient> _http;
    QString _origin;
    QString _anonKey;
    QElapsedTimer _elapsed;
};
