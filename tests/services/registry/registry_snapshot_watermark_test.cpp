// The admission roster read from the registry stand-in on 127.0.0.1: each device records its
// local event-source id under its own key, the signed snapshot lists the clinic's authorized
// devices with their keys and local ids, and the roster adopts it (once per change).

#include "support/registry_test_clinic.h"

#include "runtime/halvyra_error.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_jwks_client.h"
#include "services/registry/registry_origin.h"
#include "services/registry/supabase_registry_snapshot_watermark_rpc.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_admission_roster_refresh.h"
#include "services/local_db/local_db_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace registrytest;

namespace {

// Holds what a roster read needs beyond the device itself: the registry and one token verifier,
// which the RPCs made by rpcFor() share. The registry is kept by reference, so it has to be
// declared before this object and outlive it.
struct Watermark {
    Registry& registry;
    std::shared_ptr<RegistryAccessTokenVerifier> verifier;

    // The verifier and the key client inside it both get the registry's own clock, so that tokens
    // are judged by the same time the registry runs on, not by the machine's.
    explicit Watermark(Registry& r)
        : registry(r),
          verifier(std::make_shared<RegistryAccessTokenVerifier>(
              std::make_shared<RegistryJwksClient>(r.http, RegistryOrigin::parse(r.server.origin()), r.server.anonKey(), r.clock),
              r.clock))
    {
    }

    // Makes an RPC that reads the roster as the given device. Passing other keys keeps that
    // device's credential but swaps the key gateway, which is how a request under a wrong key is
    // made.
    SupabaseRegistrySnapshotWatermarkRpc rpcFor(Installation& device, std::shared_ptr<DeviceKeyGateway> keys = nullptr)
    {
        // The shared pointer is copied into the lambda, so the RPC doesn't depend on the caller's
        // reference. The credential is read on each call rather than once here.
        auto credentials = device.credentials;
        return SupabaseRegistrySnapshotWatermarkRpc(
            registry.invoker,
            [credentials] {
                const RegistryDeviceCredential held = credentials->read();
                return DefaultRegistrySessionRpc::Credential{held.deviceId, held.deviceSecretText()};
            },
            verifier, keys ? keys : device.device);
    }
};

// Finds a device by its registry id and returns null when it is not listed. The pointer goes into
// the claim's own list, so it is good only while that claim lives.
const RegistryAuthorityDevice* listed(const RegistryAuthorityClaim& claim, const QString& deviceId)
{
    for (const RegistryAuthorityDevice& d : claim.devices)
        if (d.deviceId == deviceId)
            return &d;
    return nullptr;
}

}  // namespace

TEST(RegistrySnapshotWatermark, ListsTheAuthorizedDevicesWithTheLocalIdsTheyRecorded)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Consult room"));
    Watermark w(registry);

    // Only A is authorized yet: B is not listed, and cannot read the roster.
    const auto first = w.rpcFor(a).fetch(QStringLiteral("DEVA1234"));
    EXPECT_EQ(first.claim.tenantId, kClinic);
    EXPECT_EQ(first.claim.registryTenantId, kTenant);
    EXPECT_EQ(first.claim.keyEpoch, 1);
    // The times are in microseconds: 300,000,000 is 300 seconds, so a snapshot may be valid for
    // five minutes at most.
    EXPECT_LE(first.claim.validUntil.micros() - first.claim.issuedAt.micros(), 300'000'000);
    // An assertion that stops the test, because the lines below index the first entry.
    ASSERT_EQ(first.claim.devices.size(), 1);
    EXPECT_EQ(first.claim.devices[0].localDeviceId, QStringLiteral("DEVA1234"));
    EXPECT_TRUE(first.claim.devices[0].isAdmin);
    EXPECT_EQ(first.claim.devices[0].signingKey, a.device->ensureKeyBundle().signingSpki());
    // The same call succeeds after the approval below, so it is B's missing authorization that
    // refuses it here, not the id.
    EXPECT_THROW(w.rpcFor(b).fetch(QStringLiteral("DEVB5678")), HalvyraError);

    a.admin.approval->approvePendingDevice(b.deviceId);
    const auto both = w.rpcFor(b).fetch(QStringLiteral("DEVB5678"));
    ASSERT_EQ(both.claim.devices.size(), 2);
    ASSERT_TRUE(listed(both.claim, a.deviceId));
    ASSERT_TRUE(listed(both.claim, b.deviceId));
    EXPECT_EQ(listed(both.claim, a.deviceId)->localDeviceId, QStringLiteral("DEVA1234"));
    EXPECT_EQ(listed(both.claim, b.deviceId)->localDeviceId, QStringLiteral("DEVB5678"));
    EXPECT_FALSE(listed(both.claim, b.deviceId)->isAdmin);

    // A local id another device holds, one that is not an id, and one signed by another key are refused.
    EXPECT_THROW(w.rpcFor(b).fetch(QStringLiteral("DEVA1234")), HalvyraError);
    // The space is what makes this id unacceptable.
    EXPECT_THROW(w.rpcFor(b).fetch(QStringLiteral("DEV B")), HalvyraError);
    // The id is well formed and held by nobody, and the credential is still B's. Only the fresh
    // device's keys differ, so they are the reason for the refusal.
    EXPECT_THROW(w.rpcFor(b, std::make_shared<WindowsLikeDevice>()).fetch(QStringLiteral("DEVB9999")), HalvyraError);
    // Read back through A, to show that the refused attempts left B's recorded id alone. The
    // snapshot is a temporary that lives until this comparison ends, so the pointer from listed()
    // is still good.
    EXPECT_EQ(listed(w.rpcFor(a).fetch(QStringLiteral("DEVA1234")).claim, b.deviceId)->localDeviceId,
              QStringLiteral("DEVB5678"));
}

// Runs the refresh three times against one roster: a first adoption, an unchanged renewal and a
// clinic mismatch. The listener count separates the first two, and the peers left afterwards
// settle the third.
TEST(RegistrySnapshotWatermark, TheRefreshAdoptsTheRosterAndAnUnchangedOneDisturbsNoListener)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Watermark w(registry);

    // Declared before the database and what holds it, so that it is destroyed after them and the
    // directory is removed only once they are gone.
    QTemporaryDir dir;
    DatabaseFactory factory;
    const std::shared_ptr<Database> floorDb = factory.open(dir.filePath("floor.db"), local_db_test::plainOptions());
    // The floor's tables are installed before the store that uses them is handed to the roster.
    floorDb->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
    auto roster = std::make_shared<SyncAdmissionRoster>(registry.clock);
    ASSERT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(floorDb)));
    int changes = 0;
    roster->addWriteListener([&] { ++changes; });

    QHash<QString, QString> settings{{QStringLiteral("device_id"), QStringLiteral("DEVA1234")},
                                     {QStringLiteral("registry_clinic_id"), kClinic},
                                     {QStringLiteral("registry_tenant_id"), kTenant},
                                     {QStringLiteral("local_data_tenant_namespace"), QStringLiteral("tenant-ns-1")}};
    // Captures the map by reference, so a setting changed later in the test is seen by the next
    // refresh. A missing key gives nullopt, which an empty value would not.
    const auto reader = [&settings](const QString& key) -> std::optional<QString> {
        if (!settings.contains(key))
            return std::nullopt;
        return settings.value(key);
    };
    SyncAdmissionRosterRefresh refresh(reader, roster, [&](const QString& local) { return w.rpcFor(a).fetch(local); });

    ASSERT_TRUE(refresh.refreshSyncAdmissionRoster());
    EXPECT_EQ(changes, 1);
    const auto peers = roster->current();
    // There is one peer, yet it is admitted below under both its local id and its registry device
    // id.
    ASSERT_EQ(peers->peers().size(), 1);
    EXPECT_TRUE(peers->admits(QStringLiteral("DEVA1234")));
    EXPECT_TRUE(peers->admits(a.deviceId));
    EXPECT_TRUE(roster->isAdministrator(QStringLiteral("DEVA1234")));

    // The same roster again renews it quietly.
    ASSERT_TRUE(refresh.refreshSyncAdmissionRoster());
    EXPECT_EQ(changes, 1);

    // A snapshot of another clinic is not adopted.
    settings.insert(QStringLiteral("registry_clinic_id"), QStringLiteral("39999999-9999-4999-8999-999999999999"));
    EXPECT_FALSE(refresh.refreshSyncAdmissionRoster());
    // A refused snapshot doesn't clear the roster: the peer adopted earlier is still there.
    EXPECT_EQ(roster->current()->peers().size(), 1);
}
