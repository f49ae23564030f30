/*
 * Performs one registry RPC: checks the name, fetches a token, posts the parameters as JSON and
 * decodes the reply within fixed bounds. The invoker holds no session of its own, and its members
 * do not change after construction. Failures of the token source and the HTTP client pass through
 * to the caller unchanged.
 */
#include "services/registry/supabase_registry_json_rpc_invoker.h"

#include "runtime/argument_error.h"
#include "runtime/json_writer.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_transport_failure.h"

namespace {
// The name is appended to the request path as it stands, so characters such as "/", "?" or "%"
// must not get through: they would change which address is called.
bool isRpcName(const QString& name)
{
    if (name.isEmpty() || name.size() > 128)
        return false;
    for (const QChar c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'))
            return false;
    return true;
}
}  // namespace

SupabaseRegistryJsonRpcInvoker::SupabaseRegistryJsonRpcInvoker(std::shared_ptr<RegistryHttpClient> http,
                                                               RegistryOrigin origin, QString anonKey,
                                                               AccessTokenSource accessToken)
    : _http(std::move(http)), _origin(std::move(origin)), _anonKey(std::move(anonKey)), _accessToken(std::move(accessToken))
{
}

JsonValue SupabaseRegistryJsonRpcInvoker::invoke(const QString& name, const JsonObject& parameters) const
{
    if (!isRpcName(name))
        throw ArgumentError(QStringLiteral("name"), QStringLiteral("registry_rpc_name_invalid"));
    // Asked for on every call, so a renewed session is picked up at once. If the source throws,
    // nothing has been sent yet.
    const QString token = _accessToken();
    RegistryHttpRequest request;
    request.url = _origin.url(QStringLiteral("/rest/v1/rpc/") + name);
    request.headers = {
        {"apikey", _anonKey.toUtf8()},
        {"authorization", "Bearer " + token.toUtf8()},
        {"content-type", "application/json"},
        {"accept", "application/json"},
    };
    request.body = JsonWriter::write(parameters);
    request.maxResponseBytes = RegistryRpcReply::MaxBytes;
    request.limitCode = "registry_response_too_large";
    const RegistryHttpResponse response = _http->send(request);
    // Tested before decoding, so an error page that is not JSON is reported by its status and not
    // as malformed JSON.
    if (response.status != 200)
        throw RegistryTransportFailure::forHttpStatus(response.status);
    return RegistryBoundedJson::decodeObject(response.body, RegistryRpcReply::MaxBytes, 32, RegistryRpcReply::MaxBytes, 4096);
}
