#pragma once

#include "runtime/json_value.h"
#include "services/registry/registry_origin.h"

#include <QString>
#include <functional>
#include <memory>

class RegistryHttpClient;

// Calls the registry's RPC endpoints: POST origin + "/rest/v1/rpc/" + name with the
// parameters as the JSON body, the anonymous key as "apikey" and the session's
// access token as the bearer, within the HTTP client's budget, reading at most
// 16,384 bytes. A status other than 200 is RegistryTransportFailure
// "http_status_<n>"; transport failures propagate; the body must be bounded JSON
// (FormatError codes of RegistryBoundedJson). The reply is returned as decoded:
// its envelope is the caller's to check (RegistryRpcReply).
class SupabaseRegistryJsonRpcInvoker {
public:
    // The current Google-backed session's access token; throws
    // RegistryGoogleSessionRequired (or another failure) when there is none.
    using AccessTokenSource = std::function<QString()>;

    SupabaseRegistryJsonRpcInvoker(std::shared_ptr<RegistryHttpClient> http, RegistryOrigin origin, QString anonKey,
                                   AccessTokenSource accessToken);

    // `name`: lower-case letters, digits and "_" (ArgumentError otherwise).
    JsonValue invoke(const QString& name, const JsonObject& parameters) const;

private:
    std::shared_ptr<RegistryHttpClient> _http;
    RegistryOrigin _origin;
    QString _anonKey;
    AccessTokenSource _accessToken;
};
