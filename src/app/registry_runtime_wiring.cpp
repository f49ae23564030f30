#include "app/registry_runtime_wiring.h"

#include "app/authorization_aware_clinical_runtime.h"
#include "app/registry_runtime.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "services/dental/dental_module_manifest_verifier.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/refreshing_registry_dental_module_authority_resolver.h"
#include "services/registry/default_registry_dental_authority_coordinator.h"
#include "services/registry/default_registry_dental_authority_rpc.h"
#include "services/registry/default_registry_dental_authority_state.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/supabase_registry_dental_authority_auth.h"
#include "services/registry/supabase_registry_dental_authority_raw_rpc.h"
#include "services/sync/sync_admission_roster.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/windows_google_supabase_ceremony_port.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/default_device_enrollment_crypto.h"
#include "services/registry/default_registry_bootstrap_rpc.h"
#include "services/registry/default_registry_device_enrollment_rpc.h"
#include "services/registry/default_registry_emergency_recovery_rpc.h"
#include "services/registry/default_registry_enrollment_rpc.h"
#include "services/registry/registry_jwks_client.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/registry_first_epoch_bootstrap.h"
#include "services/security/registry_envelope_adoption.h"
#include "services/security/active_epoch_key.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/registry/secure_registry_enrolled_presence_key_store.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/secure_device_installation_identity.h"
#include "services/security/secure_device_proof_store.h"
#include "services/security/secure_epoch_key_storage.h"
#include "services/security/secure_epoch_key_store.h"
#include "services/security/serialized_secure_storage.h"
#include "services/transport/clinical_transport_authorization.h"

RegistryRuntimeHolders::RegistryRuntimeHolders() : _setup(std::make_shared<RegistrySetupCoordinator>()) {}

RegistryRuntimeHolders& RegistryRuntimeHolders::process()
{
    static RegistryRuntimeHolders holders;
    return holders;
}

std::shared_ptr<RegistryRuntime> RegistryRuntimeHolders::runtime() const
{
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

std::shared_ptr<RegistrySetupCoordinator> RegistryRuntimeHolders::setup() const
{
    std::lock_guard lock(_mutex);
    return _setup;
}

std::shared_ptr<RegistryAdministrationServices> RegistryRuntimeHolders::administration() const
{
    std::lock_guard lock(_mutex);
    return _administration;
}

void RegistryRuntimeHolders::publishAdministration(std::shared_ptr<RegistryAdministrationServices> administration)
{
    std::lock_guard lock(_mutex);
    _administration = std::move(administration);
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
        std::lock_guard lock(_mutex);
        previous = std::move(_runtime);
        _lifecycle.reset();
        _authorized.reset();
        _administration.reset();
    }
    _setup->clear();
    if (previous)
        previous->dispose();
}

namespace {

// The dental modules' registry authority over the runtime's sign-in, HTTP client and credential:
// the sign-in adapter, the state, the liveness call, the refresh coordinator (over the access-token
// verifier and the roster), the manifest verifier and the refreshing resolver, which goes to the
// store. Strict invalidation drops the roster's adopted authority,
// an identity boundary the whole roster; both clear the dental runtime.
void wireDentalAuthority(const RegistryRuntimeWiring::Context& context, RegistryRuntime::Services& services)
{
    const std::shared_ptr<SyncAdmissionRoster> roster = context.admissionRoster;
    const auto clearRuntime = [clear = context.clearDentalRuntime] {
        if (clear)
            clear();
    };
    const std::function<void()> strict = [roster, clearRuntime] {
        roster->forgetAuthorityOnly();
        clearRuntime();
    };
    const std::function<void()> boundary = [roster, clearRuntime] {
        roster->forget();
        clearRuntime();
    };
    if (services.authClient) {
        auto auth = std::make_shared<SupabaseRegistryDentalAuthorityAuth>(services.authClient, strict);
        const std::shared_ptr<SecureRegistryCredentialStore> credentials = services.credentials;
        services.dentalAuthorityState = std::make_shared<DefaultRegistryDentalAuthorityState>(
            auth, context.dentalAuthorityBinding, [credentials] { return credentials->read(); }, strict, boundary);
        services.dentalAuthorityRpc = std::make_shared<DefaultRegistryDentalAuthorityRpc>(
            std::make_shared<SupabaseRegistryDentalAuthorityRawRpc>(services.authClient, services.http,
                                                                    context.client.origin.base(), context.client.anonKey));
    }
    if (services.dentalAuthorityState && services.dentalAuthorityRpc && services.tokenVerifier) {
        const std::shared_ptr<RegistryAccessTokenVerifier> tokens = services.tokenVerifier;
        services.dentalAuthorityCoordinator = std::make_shared<DefaultRegistryDentalAuthorityCoordinator>(
            services.dentalAuthorityState, services.dentalAuthorityRpc,
            [tokens](const QString& token, const QString& subject) { return tokens->verifySnapshot(token, subject); },
            roster, *context.clock, clearRuntime);
    }
    auto verifier = std::make_shared<const DentalModuleManifestVerifier>(PointyCastleDeviceSignatureVerifier::instance());
    // Without a sign-in there is no coordinator, and every registry-mode manifest is denied.
    auto resolver = std::make_shared<const RefreshingRegistryDentalModuleAuthorityResolver>(
        services.dentalAuthorityCoordinator, roster, verifier, *context.clock, clearRuntime);
    services.dentalModuleAuthorityResolver = resolver;
    if (context.configureDentalModuleAuthorityResolver) {
        try {
            context.configureDentalModuleAuthorityResolver(resolver);
        } catch (...) {
            // The store keeps no resolver (every manifest stays refused); the registry still wires.
            HV_DEBUG("", QStringLiteral("RegistryRuntimeWiring: dental authority not configured [")
                             + HalvyraError::typeNameOf(std::current_exception()) + u']');
        }
    }
}

}  // namespace

void RegistryRuntimeWiring::configureRegistryRuntime(const Context& context, RegistryRuntimeHolders& holders)
{
    if (!context.storage || !context.crypto || !context.clock || !context.authorizedClinicalRuntime
        || !context.transportAuthorization || !context.deviceKeys)
        throw StateError(QStringLiteral("registry_wiring_incomplete"));

    // What an earlier wiring left goes first, so that exactly one runtime exists afterwards.
    holders.disposeAndClear();

    RegistryHttpClient::Options httpOptions;
    httpOptions.extraCaCertificates = context.client.extraCaCertificates;
    std::shared_ptr<RegistryHttpClient> http = context.injectedHttp
                                                   ? context.injectedHttp
                                                   : std::make_shared<RegistryHttpClient>(std::move(httpOptions));
    try {
        const Clock& clock = *context.clock;
        AuthorizationAwareClinicalRuntime& transports = *context.authorizedClinicalRuntime;
        ClinicalTransportAuthorization& authorization = *context.transportAuthorization;

        RegistryRuntime::Services services;
        services.http = http;
        services.epochKeys = std::make_shared<SecureEpochKeyStore>(
            std::make_shared<SecureEpochKeyStorage>(*context.storage), *context.crypto);
        // The Google registry sign-in over the same client (it trusts the same authorities).
        if (context.client.sessionStorage)
            services.authClient = std::make_shared<SupabaseAuthClient>(http, context.client.origin, context.client.anonKey,
                                                                       context.client.sessionStorage, clock);
        SupabaseRegistryJsonRpcInvoker::AccessTokenSource accessToken = context.accessToken;
        if (!accessToken) {
            const std::shared_ptr<SupabaseAuthClient> auth = services.authClient;
            accessToken = [auth]() -> QString {
                const std::optional<SupabaseAuthSession> session = auth ? auth->usableSession() : std::nullopt;
                if (!session || !isGoogleRegistryUser(session->user))
                    throw RegistryGoogleSessionRequired();
                return session->accessToken;
            };
        }
        services.invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(http, context.client.origin,
                                                                            context.client.anonKey, std::move(accessToken));

        // This installation's registry credential: its identity, its binding to the registry
        // device, its device proof secret.
        const SerializedSecureStorage storage = *context.storage;
        auto identity = std::make_shared<SecureDeviceInstallationIdentity>(storage, *context.crypto);
        auto proof = std::make_shared<SecureDeviceProofStore>(storage, *context.crypto);
        auto bindings = std::make_shared<SecureRegistryDeviceBindingStore>(context.storage);
        services.credentials = std::make_shared<SecureRegistryCredentialStore>(identity, bindings, proof);
        services.presenceKeys = std::make_shared<SecureRegistryEnrolledPresenceKeyStore>(context.storage);
        DefaultRegistrySessionRpc::CredentialSource credential = context.credential;
        if (!credential) {
            const std::shared_ptr<SecureRegistryCredentialStore> credentials = services.credentials;
            credential = [credentials]() -> DefaultRegistrySessionRpc::Credential {
                const RegistryDeviceCredential held = credentials->read();
                return {held.deviceId, held.deviceSecretText()};
            };
        }
        services.session = std::make_shared<DefaultRegistrySessionRpc>(services.invoker, std::move(credential));

        DefaultRegistryLifecycleCoordinator::StopCallbacks stop;
        const std::function<void()> revokeGrants = context.revokePrivilegedGrants;
        stop.revokeTransportAuthorization = [&authorization, revokeGrants] {
            authorization.revoke();
            if (revokeGrants)
                revokeGrants();
        };
        stop.stopLan = [&transports] { transports.stopLanFromRegistry(); };
        stop.stopDrive = [&transports] { transports.stopDriveFromRegistry(); };
        const std::shared_ptr<DefaultRegistrySessionRpc> session = services.session;
        services.lifecycle = std::make_shared<DefaultRegistryLifecycleCoordinator>(
            [session] { return session->fetch(); }, std::move(stop), QString::fromLatin1(kGoogleIssuer), clock);

        services.jwks = std::make_shared<RegistryJwksClient>(http, context.client.origin, context.client.anonKey, clock);
        services.tokenVerifier = std::make_shared<RegistryAccessTokenVerifier>(services.jwks, clock);
        if (services.authClient) {
            services.googleAuth = std::make_shared<RegistryGoogleAuthCoordinator>(services.authClient,
                                                                                  services.tokenVerifier, clock);
            if (context.googleSignIn && context.browser && context.client.verifierStorage)
                services.googleAuth->setGateway(createPlatformGoogleSupabaseAuthGateway(
                    *context.googleSignIn, http, context.browser, context.client.verifierStorage));
        }

        const std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = services.lifecycle;
        auto authorized = std::make_shared<RegistryAuthorizedClinicalRuntime>(
            [lifecycle] { return lifecycle->requireFreshTransportLease(); }, transports, authorization, clock,
            context.onQuietTransportFailure, context.onTransportsStarted);
        // Device setup over the same invoker, credential and lifecycle.
        const std::shared_ptr<const Clock> sharedClock(&clock, [](const Clock*) {});
        RegistrySetupCoordinator::Dependencies setup;
        setup.bindings = bindings;
        setup.presenceKeys = services.presenceKeys;
        setup.lifecycle = lifecycle;
        setup.clock = sharedClock;
        setup.clearKeyCustodyChoice = context.clearKeyCustodyChoice;
        setup.enrollment = std::make_shared<DefaultRegistryEnrollmentRpc>(*context.crypto, bindings, context.deviceKeys,
                                                                          proof, identity, services.invoker,
                                                                          services.presenceKeys);
        setup.deviceEnrollment = std::make_shared<DefaultRegistryDeviceEnrollmentRpc>(services.credentials, services.invoker);
        setup.enrollmentCrypto = std::make_shared<DefaultDeviceEnrollmentCrypto>(
            context.deviceKeys, *context.crypto, PointyCastleDeviceSignatureVerifier::instance(), sharedClock);
        setup.bootstrap = std::make_shared<DefaultRegistryBootstrapRpc>(*context.crypto, bindings, context.deviceKeys,
                                                                        services.credentials, identity, services.invoker);
        setup.emergencyRecovery = std::make_shared<DefaultRegistryEmergencyRecoveryRpc>(
            services.invoker, services.credentials, *context.crypto, sharedClock);
        auto administration = std::make_shared<RegistryAdministrationServices>(RegistryAdministrationServices::build(
            {services.invoker, services.credentials, lifecycle, context.deviceKeys, services.epochKeys, context.storage,
             setup.enrollmentCrypto, context.crypto, context.clock}));
        setup.adoptClinicKey = [administration](const RegistrySession& session) {
            if (administration->firstEpoch->ensure(session))
                return;
            if (session.keyEpoch >= 1)
                (void)administration->adoption->requireActive(session.clinicId, session.keyEpoch);
        };

        if (context.admissionRoster)
            wireDentalAuthority(context, services);

        auto runtime = std::make_shared<RegistryRuntime>(std::move(services));
        holders.publish(runtime, lifecycle, std::move(authorized));
        holders.publishAdministration(administration);
        holders.setup()->configure(std::move(setup));
        if (context.revokePrivilegedGrants)
            context.revokePrivilegedGrants();
    } catch (...) {
        http->close();
        throw;
    }
}
