#pragma once

#include "app/registry_authorized_clinical_runtime.h"
#include "services/registry/google_sign_in_settings.h"
#include "services/registry/supabase_client_settings.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AuthorizationAwareClinicalRuntime;
class Clock;
class DentalModuleAuthorityResolver;
class DeviceKeyGateway;
class ExternalUrlLauncher;
class ClinicalTransportAuthorization;
class DefaultRegistryLifecycleCoordinator;
class ProtocolV2Crypto;
class RegistryHttpClient;
class RegistryRuntime;
class RegistrySetupCoordinator;
struct RegistryAdministrationServices;
class SerializedSecureStorage;
class SyncAdmissionRoster;
struct RegistryDentalAuthorityLocalBinding;

// The registry's objects published for the rest of the process: none until a wiring completes,
// and none for good while the registry is switched off. A second wiring disposes the first.
class RegistryRuntimeHolders {
public:
    static RegistryRuntimeHolders& process();

    RegistryRuntimeHolders();

    std::shared_ptr<RegistryRuntime> runtime() const;
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle() const;
    std::shared_ptr<RegistryAuthorizedClinicalRuntime> authorizedRuntime() const;
    // Device setup: always there; "not_configured" until a wiring configures it, and again
    // after `disposeAndClear`.
    std::shared_ptr<RegistrySetupCoordinator> setup() const;
    // Device administration and the clinic key (approval, delivery, promotion, revocation,
    // the roster); none until a wiring completes.
    std::shared_ptr<RegistryAdministrationServices> administration() const;
    void publishAdministration(std::shared_ptr<RegistryAdministrationServices> administration);

    void publish(std::shared_ptr<RegistryRuntime> runtime, std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                 std::shared_ptr<RegistryAuthorizedClinicalRuntime> authorized);
    // Disposes the runtime held and clears the three holders.
    void disposeAndClear();

private:
    mutable std::mutex _mutex;
    std::shared_ptr<RegistryRuntime> _runtime;
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    std::shared_ptr<RegistryAuthorizedClinicalRuntime> _authorized;
    std::shared_ptr<RegistrySetupCoordinator> _setup;
    std::shared_ptr<RegistryAdministrationServices> _administration;
};

// Builds the registry services once over one HTTP client, one JSON-RPC invoker, one epoch-key
// store and one lifecycle coordinator, and publishes them. The Google access token and the
// device credential come from the sign-in and the credential store through the two sources.
class RegistryRuntimeWiring {
public:
    struct Context {
        SupabaseClientSettings client;
        std::shared_ptr<SerializedSecureStorage> storage;
        const ProtocolV2Crypto* crypto = nullptr;
        const Clock* clock = nullptr;
        AuthorizationAwareClinicalRuntime* authorizedClinicalRuntime = nullptr;
        ClinicalTransportAuthorization* transportAuthorization = nullptr;
        // The registry calls' access token; empty: the Google registry session the wiring's
        // auth client keeps (RegistryGoogleSessionRequired without one).
        SupabaseRegistryJsonRpcInvoker::AccessTokenSource accessToken;
        // Google's sign-in for this build and the browser it opens; without them the Google
        // coordinator has no ceremony (sign-in fails, a saved session is still restored).
        std::optional<GoogleSignInSettings> googleSignIn;
        std::shared_ptr<ExternalUrlLauncher> browser;
        // The session call's device credential; empty: this installation's credential store.
        DefaultRegistrySessionRpc::CredentialSource credential;
        // This device's keys (enrollment proves them; required for device setup).
        std::shared_ptr<DeviceKeyGateway> deviceKeys;
        // Forgets the device-key custody choice when the device binding is released.
        std::function<void()> clearKeyCustodyChoice;
        // The HTTP client of the running context (tests), else a new one is made.
        std::shared_ptr<RegistryHttpClient> injectedHttp;
        // Drops the privileged-action guard's outstanding grants and sessions.
        std::function<void()> revokePrivilegedGrants;
        RegistryAuthorizedClinicalRuntime::QuietFailure onQuietTransportFailure;
        // The dental modules' registry authority: the process's admission roster, the store's
        // binding (clinic and registry tenant; nothing while it has none) and where the resolver
        // goes (the store). Without a roster no resolver is built.
        std::shared_ptr<SyncAdmissionRoster> admissionRoster;
        std::function<std::optional<RegistryDentalAuthorityLocalBinding>()> dentalAuthorityBinding;
        std::function<void(std::shared_ptr<const DentalModuleAuthorityResolver>)> configureDentalModuleAuthorityResolver;
        // Clears the dental repository runtime (a strict invalidation or an identity boundary).
        std::function<void()> clearDentalRuntime;
        std::function<void()> onTransportsStarted;
    };

    static constexpr const char* kGoogleIssuer = "https://accounts.google.com";

    // Tears down what an earlier wiring left, then builds and publishes. A failure while building
    // closes the new HTTP client and passes on; the holders then stay none.
    static void configureRegistryRuntime(const Context& context, RegistryRuntimeHolders& holders);
};
