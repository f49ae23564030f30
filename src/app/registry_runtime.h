#pragma once

#include <memory>

class DefaultRegistryDentalAuthorityCoordinator;
class DefaultRegistryDentalAuthorityRpc;
class DefaultRegistryDentalAuthorityState;
class DefaultRegistryLifecycleCoordinator;
class DentalModuleAuthorityResolver;
class EpochKeyStore;
class RegistryAccessTokenVerifier;
class RegistryGoogleAuthCoordinator;
class RegistryHttpClient;
class RegistryJwksClient;
class SecureRegistryCredentialStore;
class SecureRegistryEnrolledPresenceKeyStore;
class SupabaseAuthClient;
class SupabaseRegistryJsonRpcInvoker;
class DefaultRegistrySessionRpc;

// The handle on the registry services that the settings and administration screens use. It owns
// the HTTP client: `dispose` closes it (every later call on it fails), and the services built on
// it go with the runtime. The coordinators of enrollment approval, device administration, key
// epochs and Drive rebinding join it as their subsystems land.
class RegistryRuntime {
public:
    struct Services {
        std::shared_ptr<RegistryHttpClient> http;
        std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker;
        std::shared_ptr<DefaultRegistrySessionRpc> session;
        std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
        std::shared_ptr<EpochKeyStore> epochKeys;
        std::shared_ptr<RegistryJwksClient> jwks;
        std::shared_ptr<RegistryAccessTokenVerifier> tokenVerifier;
        std::shared_ptr<SecureRegistryCredentialStore> credentials;
        std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> presenceKeys;
        // The Google registry sign-in (null when the settings carry no session storage).
        std::shared_ptr<SupabaseAuthClient> authClient;
        std::shared_ptr<RegistryGoogleAuthCoordinator> googleAuth;
        // The dental modules' registry authority: who asks (the state follows the sign-in and
        // the credential), the liveness call, and the resolver the store was given.
        std::shared_ptr<DefaultRegistryDentalAuthorityState> dentalAuthorityState;
        std::shared_ptr<DefaultRegistryDentalAuthorityRpc> dentalAuthorityRpc;
        std::shared_ptr<DefaultRegistryDentalAuthorityCoordinator> dentalAuthorityCoordinator;
        std::shared_ptr<const DentalModuleAuthorityResolver> dentalModuleAuthorityResolver;
    };

    explicit RegistryRuntime(Services services);
    ~RegistryRuntime();

    const Services& services() const noexcept { return _services; }
    bool isDisposed() const noexcept { return _disposed; }
    // Disposes the dental authority state, then closes the HTTP client; a second call does nothing.
    void dispose();

private:
    Services _services;
    bool _disposed = false;
};
