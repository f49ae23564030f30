// One table of shared setting keys: the settings store, the inbound adapter and the bootstrap's
// dirty-entity triggers say the same thing for every key.

#include "sync_db_fixture.h"

#include "services/local_db/local_db_service.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_bootstrap_schema.h"
#include "services/sync/sync_shared_setting_keys.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Asks four places the same question for each key: the shared table, the settings store, the
// inbound adapter and the SQL predicate. A rule changed in only one of them fails here with the
// key's name.
TEST(SyncSharedSettingKeysTest, StoreAdapterAndTriggersAgreeOnEveryKey)
{
    // Declared before the factory and the database, so it is destroyed after them and the folder
    // outlives the open file.
    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = factory.open(dir.path() + QStringLiteral("/keys.db"), local_db_test::plainOptions());
    const QString predicate = SyncBootstrapSchema::trackedSettingPredicate(QStringLiteral("NEW"));
    const auto tracked = [&](const QString& key) {
        // The predicate text names its row NEW, as a trigger would. A one-row subselect under that
        // alias lets it run as a plain query, with the key bound as ?1.
        return db->queryValue(QStringLiteral("SELECT ") + predicate + QStringLiteral(" FROM (SELECT ?1 AS key) AS NEW"), {key})
                   .toInteger() != 0;
    };

    // The last three rows pin the capability suffix: "tenant-1:DEV.9" is shared, but two colons,
    // no colon, or a hyphen right after the colon are not.
    const struct {
        const char* key;
        bool shared;
    } cases[] = {
        {"doctor_profile", true},
        {"ratings_cleared_at", true},
        {"dental_module_manifest_v1", true},
        {"dental_module_manifest_v2", true},
        {"dental_procedure_catalog_v1", true},
        {"dental_inventory_migration_v1", true},
        {"messaging_opt_out_v1", true},
        {"messaging_send_log_v1", true},
        {"template_rx", true},
        {"dismiss_banner", true},
        {"send_queue_7", true},
        {"clinical_resource_capability_v2_tenant-1:DEV.9", true},
        {"clinical_resource_capability_legacy_1", true},
        // LIKE would take "_" for any character and ignore case; the table does neither.
        {"templateXrx", false},
        {"TEMPLATE_rx", false},
        {"send_queueX7", false},
        {"Doctor_profile", false},
        {"device_id", false},
        {"clinic_code", false},
        {"local_data_tenant_namespace", false},
        {"clinical_resource_capability_v2_a:b:c", false},
        {"clinical_resource_capability_v2_nocolon", false},
        {"clinical_resource_capability_v2_a:-b", false},
    };
    for (const auto& c : cases) {
        const QString key = QString::fromLatin1(c.key);
        // EXPECT rather than ASSERT, so one disagreement does not hide the keys after it.
        EXPECT_EQ(SyncSharedSettingKeys::isShared(key), c.shared) << c.key;
        EXPECT_EQ(LocalDbService::isSharedSettingSyncKey(key), c.shared) << c.key;
        EXPECT_EQ(DefaultSyncInboundAdapter::isSharedSettingKey(key), c.shared) << c.key;
        EXPECT_EQ(tracked(key), c.shared) << c.key;
    }
    db->close();
}

}  // namespace
