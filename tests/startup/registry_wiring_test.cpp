/*
 * Wires a registry runtime into a RegistryRuntimeHolders object and checks what is published, what
 * is refused and what disposal ends. The fixture supplies a complete context over in-memory
 * storage, a settable clock and transports that do nothing, and a test changes its own copy before
 * handing it to configureRegistryRuntime. The holders are the shared state: wiring fills them, a
 * second wiring replaces their runtime, and disposeAndClear empties them. The setup coordinator is
 * different, since the same object stays with the holders and only switches between configured and
 * not configured.
 */
#include "app/authorization_aware_clinical_runtime.h"
#include "app/clinical_transports.h"
#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "runtime/halvyra_error.h"
#include "services/dental/dental_module_authority_resolver.h"
#include "services/registry/default_registry_dental_authority_coordinator.h"
#include "services/registry/default_registry_dental_authority_rpc.h"
#include "services/registry/default_registry_dental_authority_state.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/sync/sync_admission_roster.h"
#include "services/registry/registry_origin.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/security/software_device_key_gateway.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/serialized_secure_storage.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

namespace {

class NoTransports final : public ClinicalTransports {
public:
    void initializeDrive() override {}
    void initializeLan() override {}
    void stopLan() override {}
    void stopDrive() override {}
};

class RegistryWiringTest : public ::testing::Test {
protected:
    // Builds a new context by value, so a test may null or add members without affecting the next
    // one. The raw pointers and the storage still refer to the fixture's own objects, so two
    // wirings in one test share them.
    RegistryRuntimeWiring::Context context()
    {
        RegistryRuntimeWiring::Context c;
        c.client.origin = RegistryOrigin::parse(QStringLiteral("https://registry.example.test"));
        c.client.anonKey = QStringLiteral("anon");
        c.storage = storage;
        c.crypto = &crypto;
        c.clock = &clock;
        c.authorizedClinicalRuntime = &inner;
        c.transportAuthorization = &authorization;
        c.accessToken = [] { return QStringLiteral("token"); };
        c.credential = [] { return DefaultRegistrySessionRpc::Credential{}; };
        // Counts calls, which lets a test see that configuring a runtime revokes privileged grants
        // along the way.
        c.revokePrivilegedGrants = [this] { ++grantRevocations; };
        c.deviceKeys = std::make_shared<SoftwareDeviceKeyGateway>(crypto, *storage);
        return c;
    }

    std::shared_ptr<SerializedSecureStorage> storage =
        std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>());
    PointyCastleProtocolV2Crypto crypto;
    // Members are initialised in declaration order: authorization needs the clock, and inner needs
    // transports and authorization, so this order must stay.
    SettableClock clock{Instant::fromUtc(2026, 3, 1)};
    ClinicalTransportAuthorization authorization{clock};
    NoTransports transports;
    AuthorizationAwareClinicalRuntime inner{transports, authorization, nullptr};
    // Declared after crypto, clock, authorization and inner, so it is destroyed before them, while
    // the pointers passed in the context still point at live objects.
    RegistryRuntimeHolders holders;
    int grantRevocations = 0;
};

TEST_F(RegistryWiringTest, ASecondWiringDisposesTheFirstAndLeavesExactlyOneRuntime)
{
    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
    // This reference keeps the replaced runtime alive, so its disposed flag and services can be
    // read later and its address cannot be reused by the second one.
    const std::shared_ptr<RegistryRuntime> first = holders.runtime();
    ASSERT_TRUE(first && holders.lifecycle() && holders.authorizedRuntime());
    EXPECT_EQ(holders.lifecycle(), first->services().lifecycle);
    EXPECT_EQ(grantRevocations, 1);

    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
    const std::shared_ptr<RegistryRuntime> second = holders.runtime();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->isDisposed());
    EXPECT_FALSE(second->isDisposed());
    EXPECT_NE(second->services().http, first->services().http);
    EXPECT_EQ(holders.lifecycle(), second->services().lifecycle);
}

TEST_F(RegistryWiringTest, AnIncompleteContextIsRefusedAndPublishesNothing)
{
    RegistryRuntimeWiring::Context c = context();
    c.transportAuthorization = nullptr;
    EXPECT_THROW(RegistryRuntimeWiring::configureRegistryRuntime(c, holders), HalvyraError);
    EXPECT_FALSE(holders.runtime());
    // The same holders accept a complete context after the refusal, so a failed wiring must leave
    // nothing that blocks a later one.
    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
    holders.disposeAndClear();
    EXPECT_FALSE(holders.runtime() || holders.lifecycle() || holders.authorizedRuntime());
}

TEST_F(RegistryWiringTest, DeviceSetupIsConfiguredOnlyWhileARuntimeIsPublished)
{
    // Taken before any wiring: the coordinator already exists then, but reports itself as not
    // configured.
    const std::shared_ptr<RegistrySetupCoordinator> setup = holders.setup();
    ASSERT_TRUE(setup);
    EXPECT_FALSE(setup->isConfigured());
    RegistryRuntimeWiring::Context c = context();
    c.deviceKeys = nullptr;  // setup needs the device's keys
    EXPECT_THROW(RegistryRuntimeWiring::configureRegistryRuntime(c, holders), HalvyraError);
    EXPECT_FALSE(setup->isConfigured());

    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
    // Wiring configures the existing coordinator instead of replacing it, so a caller that took
    // the pointer earlier sees the change.
    EXPECT_EQ(holders.setup(), setup);
    EXPECT_TRUE(setup->isConfigured());
    EXPECT_TRUE(setup->isEmergencyRecoveryWired());
    holders.disposeAndClear();
    EXPECT_FALSE(setup->isConfigured());
    try {
        setup->beginEnrollment(QStringLiteral("Reception"), QStringLiteral("CLINIC-401"));
        // Reached only if beginEnrollment returns; without it a call that failed to throw would
        // pass unnoticed.
        ADD_FAILURE() << "enrolled without wiring";
    } catch (const RegistrySetupUnavailable& e) {
        EXPECT_EQ(e.message(), QStringLiteral("not_configured"));
    }
}

TEST_F(RegistryWiringTest, TheStoreIsGivenTheDentalAuthorityResolverAndDisposalEndsItsState)
{
    RegistryRuntimeWiring::Context c = context();
    auto sessions = std::make_shared<SecureSupabaseLocalStorage>(storage, c.client.origin.sessionKey());
    sessions->initialize();
    c.client.sessionStorage = sessions;
    c.admissionRoster = std::make_shared<SyncAdmissionRoster>(clock);
    c.dentalAuthorityBinding = [] {
        return std::optional<RegistryDentalAuthorityLocalBinding>(RegistryDentalAuthorityLocalBinding{
            QStringLiteral("31111111-1111-4111-8111-111111111111"), QStringLiteral("32222222-2222-4222-8222-222222222222")});
    };
    std::shared_ptr<const DentalModuleAuthorityResolver> given;
    // Captures by reference, so given must outlive the wiring call; it stays null unless the
    // wiring hands over a resolver.
    c.configureDentalModuleAuthorityResolver = [&](std::shared_ptr<const DentalModuleAuthorityResolver> r) { given = r; };
    RegistryRuntimeWiring::configureRegistryRuntime(c, holders);
    const std::shared_ptr<RegistryRuntime> runtime = holders.runtime();
    ASSERT_TRUE(runtime && given);
    EXPECT_EQ(runtime->services().dentalModuleAuthorityResolver, given);
    ASSERT_TRUE(runtime->services().dentalAuthorityState);
    EXPECT_TRUE(runtime->services().dentalAuthorityRpc);
    EXPECT_TRUE(runtime->services().dentalAuthorityCoordinator);
    // Nobody is signed in to the registry: there is no identity, and no manifest is trusted.
    EXPECT_FALSE(runtime->services().dentalAuthorityState->snapshot());
    EXPECT_FALSE(given->verifyCanonical(QStringLiteral("{}")).isAuthorized());

    holders.disposeAndClear();
    EXPECT_TRUE(runtime->isDisposed());
    try {
        // The local pointer still reaches the services after the holders were cleared, but the
        // state itself must refuse to work.
        runtime->services().dentalAuthorityState->forceAuthRefresh();
        ADD_FAILURE() << "a disposed state refreshed";
    } catch (const HalvyraError& e) {
        EXPECT_EQ(e.code(), u"Registry dental authority state disposed.");
    }
}

}  // namespace
