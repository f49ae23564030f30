// The store's own wiring: a clinic whose rows predate sync is bootstrapped by the lifecycle the
// database service builds when its identity is bound, and local writes then order after every
// seeded version.

#include "support/local_db_test_features.h"
#include "sync_bootstrap_test_support.h"

#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/sync/sync_version.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/patients/patient_records.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"

#include <atomic>
#include <chrono>
#include <future>

using namespace sync_bootstrap_test;

namespace {

class StoreBootstrapTest : public local_db_service_test::LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
    }
    qint64 value(const char* sql) { return service->database()->queryValue(QString::fromLatin1(sql)).toInteger(); }
};

TEST_F(StoreBootstrapTest, BindingTheIdentityBootstrapsTheExistingRowsAndWritesFollowThem)
{
    Database& db = *service->database();
    // A patient written a day before the service's clock, and a synced setting.
    db.execute("INSERT INTO patients (patient_number, patient_name, created_at, updated_at) VALUES "
               "('P1', 'Meera', '2024-05-28T10:00:00.000Z', '2024-05-28T10:00:00.000Z')");
    db.execute("INSERT INTO device_settings (key, value) VALUES ('template_rx', 'Take after food')");
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
    service->saveSetting(QStringLiteral("device_id"), kDevice);

    const auto lifecycle = service->syncLifecycle().currentSyncBootstrapLifecycle(true);
    ASSERT_NE(lifecycle, nullptr);
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id IN ('P1', 'template_rx')"), 2);
    EXPECT_EQ(value("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'"), 2);
    EXPECT_EQ(value("SELECT COUNT(*) FROM drive_outbox WHERE status = 'bootstrap_pending'"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM device_settings WHERE key = 'sync_state_bootstrap_v1'"), 1);
    EXPECT_EQ(service->database()->queryValue("SELECT value FROM device_settings WHERE key = 'sync_state_bootstrap_owner_v1'")
                  .toText(),
              lifecycle->bootstrapOwnerToken());

    // A local write after the bootstrap: its version orders after the seeded one.
    service->saveSetting(QStringLiteral("template_rx"), QStringLiteral("Before food"));
    const auto rows = service->database()->query(
        "SELECT version FROM drive_outbox WHERE entity_id = 'template_rx' ORDER BY rowid");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_LT(SyncVersion::parse(rows[0].at(0).toText()), SyncVersion::parse(rows[1].at(0).toText()));
    EXPECT_EQ(service->database()->queryValue("SELECT version FROM sync_entity_state WHERE entity_id = 'template_rx'").toText(),
              rows[1].at(0).toText());
}

TEST_F(StoreBootstrapTest, ARegistrationQueuedWhileTwentyThousandPatientsAreSetUpEndsBeforeTheSetUp)
{
    // A clinic whose 20,000 patients have no sync state yet (an upgrade or an import leaves it so).
    Database& db = *service->database();
    db.transaction([&](Database& tx) {
        for (int i = 1; i <= 20'000; ++i)
            tx.execute("INSERT INTO patients (patient_number, patient_name, created_at, updated_at) VALUES "
                       "(?1, ?2, '2024-01-02T03:04:05.000Z', '2024-02-03T04:05:06.000Z')",
                       {QStringLiteral("P%1").arg(i), QStringLiteral("Patient %1").arg(i)});
    });
    // The set-up is held after its first page of staged records until the registration below
    // has ended (or, should the registration wait for the staging, for good: the wait for it
    // then ends the test instead).
    std::promise<void> staging, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    {
        auto& h = dbFeatures;
        h.makeSyncStateBootstrapper = [&, released](const SyncStateBootstrapper::Parameters& p) {
            SyncStateBootstrapper::Parameters holding = p;
            holding.progress = [&, released, shown = p.progress](const SyncStateBootstrapper::Progress& progress) {
                if (progress.phase == SyncStateBootstrapper::Progress::Phase::staging && !held.exchange(true)) {
                    staging.set_value();
                    released.wait_for(std::chrono::minutes(2));
                }
                if (shown)
                    shown(progress);
            };
            return SqliteSyncStateBootstrapFactory::make(holding);
        };
    }
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
    service->saveSetting(QStringLiteral("device_id"), kDevice);
    ASSERT_TRUE(service->configureSyncBootstrapIfBound());
    const auto lifecycle = service->syncLifecycle().current();
    ASSERT_NE(lifecycle, nullptr);
    ASSERT_EQ(staging.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);

    // Queued while the records are staged: it waits for the clock floor only, not for the
    // staging or the seeding.
    auto registration = std::async(std::launch::async, [&] {
        return service->patients().createPatient({{"patient_name", QStringLiteral("Walk-in Patient")}});
    });
    const bool endedWhileHeld = registration.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    EXPECT_TRUE(endedWhileHeld) << "the registration waited for the sync set-up's staging";
    EXPECT_NE(lifecycle->completion().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    release.set_value();
    const QString number = registration.get();

    lifecycle->completion().get();
    // The set-up seeded every earlier patient once; the registration has its own event, above
    // every seeded version.
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = 'patient'"), 20'001);
    EXPECT_EQ(value("SELECT COUNT(*) FROM drive_outbox WHERE status = 'bootstrap_pending'"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'patient' AND status = 'pending'"), 20'001);
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_bootstrap_manifest"), 0);
    const auto own = db.query("SELECT s.bootstrap_owner_token IS NULL, s.version FROM sync_entity_state s WHERE "
                              "s.entity_type = 'patient' AND s.entity_id = ?1",
                              {number});
    ASSERT_EQ(own.size(), 1);
    EXPECT_EQ(own[0].at(0).toInteger(), 1);
    const SyncVersion registered = SyncVersion::parse(own[0].at(1).toText());
    for (const auto& row : db.query("SELECT version FROM sync_entity_state WHERE bootstrap_owner_token IS NOT NULL"))
        ASSERT_LT(SyncVersion::parse(row.at(0).toText()), registered);
}

}  // namespace
