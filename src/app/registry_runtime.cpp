#include "app/registry_runtime.h"

#include "services/dental/dental_module_authority_resolver.h"
#include "services/registry/default_registry_dental_authority_rpc.h"
#include "services/registry/default_registry_dental_authority_state.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_jwks_client.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"
#include "services/security/epoch_key_store.h"

RegistryRuntime::RegistryRuntime(Services services) : _services(std::move(services)) {}

RegistryRuntime::~RegistryRuntime() = default;

void RegistryRuntime::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_services.dentalAuthorityState)
        _services.dentalAuthorityState->dispose();
    if (_services.http)
        _services.http->close();
}
