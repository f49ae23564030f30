/*
 * Builds the registry services for one process and publishes them through a mutex-guarded holder.
 * configureRegistryRuntime checks the context, disposes the earlier runtime, then builds from the
 * HTTP client upwards: session, lifecycle coordinator, token verifier, authorized runtime. The
 * coordinator and the authorized runtime are tied by callbacks: one stops the transports, the
 * other asks the coordinator for a lease before starting them.
 */
#include "registry_runtime_wiring.h"

#include "authorization_aware_clinical_runtime.h"
#include "registry_runtime.h"
#include "runtime/state_error.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_jwks_client.h"
#include "services/security/secure_epoch_key_storage.h"
#include "services/security/secure_epoch_key_store.h"
#include "services/security/serialized_secure_storage.h"
#include "services/transport/clinical_transport_authorization.h"

RegistryRuntimeHolders& RegistryRuntimeHolders::process()
{
    static RegistryRuntimeHolders holders;
    return holders;
}

std::shared_ptr<RegistryRuntime> RegistryRuntimeHolders::runtime() const
{
    // The returned copy shares ownership, so the object outlives a disposeAndClear on another
    // thread, though it may by then be disposed. Each getter locks separately, so two calls can
    // straddle a publish.
    std::lock_guard lock(_mutex);
    return _runtime;
}

std::shared_ptr<DefaultRegistryLifecycleCoordinator> RegistryRuntimeHolders::lifecycle() const
{
    std::lock_guard lock(_mutex);
    return _lifecycle;
}

std::shared_ptr<RegistryAuthorizedClinicalRuntime> RegistryRuntimeHolders::authorizedRuntime() const
{
    std::lock_guard lock(_mutex);
    return _authorized;
}

void RegistryRuntimeHolders::publish(std::shared_ptr<RegistryRuntime> runtime,
                                     std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                     std::shared_ptr<RegistryAuthorizedClinicalRuntime> authorized)
{
    std::lock_guard lock(_mutex);
    _runtime = std::move(runtime);
    _lifecycle = std::move(lifecycle);
    _authorized = std::move(authorized);
}

void RegistryRuntimeHolders::disposeAndClear()
{
    std::shared_ptr<RegistryRuntime> previous;
    {
        // The pointers are taken out under the lock and dispose runs after it is released, so code
        // reached from dispose can call the getters without deadlocking. A second call finds null
        // and disposes nothing.
        std::lock_guard lock(_mutex);
        previous = std::move(_runtime);
        _lifecycle.reset();
        _authorized.reset();
    }
    if (previous)
        previous->dispose();
}

void RegistryRuntimeWiring::configureRegistryRuntime(const Context& context, RegistryRuntimeHolders& holders)
{
    // Checked before the earlier runtime is disposed, so an incomplete context throws and leaves
    // the existing wiring in place.
    if (!context.storage || !context.crypto || !context.clock || !context.authorizedClinicalRuntime
        || !context.transportAuthorization)
        throw StateError(QStringLiteral("registry_wiring_incomplete"));

    // What an earlier wiring left goes first, so that exactly one runtime exists afterwards.
    holders.disposeAndClear();

    RegistryHttpClient::Options httpOptions;
    httpOptions.extraCaCertificates = context.client.extraCaCertificates;
    // An injected client takes precedence, and the options above are then unused. The catch block
    // closes whichever client was chosen, the injected one included.
    std::shared_ptr<RegistryHttpClient> http = context.injectedHttp
                                                   ? context.injectedHttp
                                                   : std::make_shared<RegistryHttpClient>(std::move(httpOptions));
    try {
        // These three are kept by reference in the callbacks and objects built below, so they must
        // outlive the published runtime.
        const Clock& clock = *context.clock;
        AuthorizationAwareClinicalRuntime& transports = *context.authorizedClinicalRuntime;
        ClinicalTransportAuthorization& authorization = *context.transportAuthorization;

        RegistryRuntime::Services services;
        services.http = http;
        services.epochKeys = std::make_shared<SecureEpochKeyStore>(
            std::make_shared<SecureEpochKeyStorage>(*context.storage), *context.crypto);
        services.invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(http, context.client.origin,
                                                                            context.client.anonKey, context.accessToken);
        services.session = std::make_shared<SupabaseRegistrySessionRpc>(services.invoker, context.credential);

        DefaultRegistryLifecycleCoordinator::StopCallbacks stop;
        // Copied out of the context, because the stop callback lives on in the coordinator after
        // this function returns. It may be empty, hence the test before the call.
        const std::function<void()> revokeGrants = context.revokePrivilegedGrants;
        stop.revokeTransportAuthorization = [&authorization, revokeGrants] {
            authorization.revoke();
            if (revokeGrants)
                revokeGrants();
        };
        stop.stopLan = [&transports] { transports.stopLanFromRegistry(); };
        stop.stopDrive = [&transports] { transports.stopDriveFromRegistry(); };
        // The lambda gets its own shared pointer, because services is moved into the runtime
        // further down.
        const std::shared_ptr<SupabaseRegistrySessionRpc> session = services.session;
        services.lifecycle = std::make_shared<DefaultRegistryLifecycleCoordinator>(
            [session] { return session->fetch(); }, std::move(stop), QString::fromLatin1(kGoogleIssuer), clock);

        services.jwks = std::make_shared<RegistryJwksClient>(http, context.client.origin, context.client.anonKey, clock);
        services.tokenVerifier = std::make_shared<RegistryAccessTokenVerifier>(services.jwks, clock);

        const std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = services.lifecycle;
        // The lease is requested from the coordinator at each confirmed pass, not once here, so a
        // pass sees the coordinator's state at that moment.
        auto authorized = std::make_shared<RegistryAuthorizedClinicalRuntime>(
            [lifecycle] { return lifecycle->requireFreshTransportLease(); }, transports, authorization, clock,
            context.onQuietTransportFailure, context.onTransportsStarted);
        auto runtime = std::make_shared<RegistryRuntime>(std::move(services));
        // Published after every part is constructed: if an earlier step throws, the holders stay
        // empty and no half-built runtime becomes visible.
        holders.publish(runtime, lifecycle, std::move(authorized));
        // Grants are withdrawn on a new wiring too, not just when the coordinator revokes the
        // transport authorization.
        if (context.revokePrivilegedGrants)
            context.revokePrivilegedGrants();
    } catch (...) {
        // Closed explicitly, since an injected client can have other owners and would not end with
        // this scope.
        http->close();
        throw;
    }
}
