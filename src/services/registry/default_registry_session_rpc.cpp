/*
 * Fetches the session in one pass and keeps no reply: the credential goes out as a nested request
 * object, and the answer passes the envelope decoder before RegistrySession reads it.
 */
#include "services/registry/default_registry_session_rpc.h"

#include "services/registry/registry_rpc_reply.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"

DefaultRegistrySessionRpc::DefaultRegistrySessionRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                                     CredentialSource credential)
    : _invoker(std::move(invoker)), _credential(std::move(credential))
{
}

RegistrySession DefaultRegistrySessionRpc::fetch() const
{
    // Asked for on each fetch, so a changed credential takes effect at the next call.
    const Credential credential = _credential();
    const JsonObject request{{QStringLiteral("device_id"), credential.deviceId},
                             {QStringLiteral("device_secret"), credential.deviceSecret}};
    const JsonValue reply =
        _invoker->invoke(QStringLiteral("registry_v2_get_session"), JsonObject{{QStringLiteral("p_request"), request}});
    return RegistrySession::fromResult(RegistryRpcReply::decode(reply, RegistrySession::wireMembers()).result);
}
