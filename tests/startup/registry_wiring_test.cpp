#include "authorization_aware_clinical_runtime.h"
#include "clinical_transports.h"
#include "registry_runtime.h"
#include "registry_runtime_wiring.h"
#include "runtime/halvyra_error.h"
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
        c.credential = [] { return SupabaseRegistrySessionRpc::Credential{}; };
        c.revokePrivilegedGrants = [this] { ++grantRevocations; };
        c.deviceKeys = std::make_shared<SoftwareDeviceKeyGateway>(crypto, *storage);
        return c;
    }

    std::shared_ptr<SerializedSecureStorage> storage =
        std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>());
    PointyCastleProtocolV2Crypto crypto;
    SettableClock clock{Instant::fromUtc(2026, 3, 1)};
    ClinicalTransportAuthorization authorization{clock};
    NoTransports transports;
    AuthorizationAwareClinicalRuntime inner{transports, authorization, nullptr};
    RegistryRuntimeHolders holders;
    int grantRevocations = 0;
};

TEST_F(RegistryWiringTest, ASecondWiringDisposesTheFirstAndLeavesExactlyOneRuntime)
{
    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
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
    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
    holders.disposeAndClear();
    EXPECT_FALSE(holders.runtime() || holders.lifecycle() || holders.authorizedRuntime());
}

TEST_F(RegistryWiringTest, DeviceSetupIsConfiguredOnlyWhileARuntimeIsPublished)
{
    const std::shared_ptr<RegistrySetupCoordinator> setup = holders.setup();
    ASSERT_TRUE(setup);
    EXPECT_FALSE(setup->isConfigured());
    RegistryRuntimeWiring::Context c = context();
    c.deviceKeys = nullptr;  // setup needs the device's keys
    EXPECT_THROW(RegistryRuntimeWiring::configureRegistryRuntime(c, holders), HalvyraError);
    EXPECT_FALSE(setup->isConfigured());

    RegistryRuntimeWiring::configureRegistryRuntime(context(), holders);
    EXPECT_EQ(holders.setup(), setup);
    EXPECT_TRUE(setup->isConfigured());
    EXPECT_TRUE(setup->isEmergencyRecoveryWired());
    holders.disposeAndClear();
    EXPECT_FALSE(setup->isConfigured());
    try {
        setup->beginEnrollment(QStringLiteral("Reception"), QStringLiteral("CLINIC-401"));
        ADD_FAILURE() << "enrolled without wiring";
    } catch (const RegistrySetupUnavailable& e) {
        EXPECT_EQ(e.message(), QStringLiteral("not_configured"));
    }
}

}  // namespace
