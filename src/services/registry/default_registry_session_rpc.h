#pragma once

#include "services/registry/registry_session.h"

#include <QString>
#include <functional>
#include <memory>

class SupabaseRegistryJsonRpcInvoker;

// Reads this device's session: "registry_v2_get_session" with
// {"p_request": {"device_id", "device_secret"}} (and the bearer token the invoker
// adds), decoded through the strict reply envelope with exactly the session's
// members. The credential comes from the caller's source; the secret is never logged.
class DefaultRegistrySessionRpc {
public:
    struct Credential {
        QString deviceId;
        QString deviceSecret;
    };
    using CredentialSource = std::function<Credential()>;

    DefaultRegistrySessionRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker, CredentialSource credential);

    RegistrySession fetch() const;

private:
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    CredentialSource _credential;
};
