#include "local_db_composition.h"

#include "boot_trace.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "services/local_db/local_db_hooks.h"
#include "services/local_db/local_db_service.h"
#include "services/registry/supabase_config.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/sync/sync_entity_type.h"

void LocalDbComposition::configureHooks(LocalDbHooks& hooks, const SupabaseConfig& registry)
{
    hooks.markBootStage = [](const QString& stage) { BootTrace::mark(stage); };
    ClinicalResourceInstallation::configureHooks(hooks);
    // Every local write of a shared setting asks the stock cut-over rule inside its transaction.
    hooks.inventoryMigrationRejection = [](Database& tx, const QString& key, const JsonObject& payload) {
        return InventoryMigrationPolicy::rejectionFor(tx, key, SyncEntityType::sharedSetting, payload);
    };
    // The send log is stored and synced in its one canonical text; malformed text is refused.
    hooks.canonicalizeMessagingSendLog = [](const QString& value) { return MessagingSendLogCodec::canonicalize(value); };
    // The hosted device table is called only in a build with the registry's settings; its delete
    // stays the refusing stand-in, so forgetting the device tells staff the registry was not told.
    const bool hosted = registry.hasSupabaseCredentials();
    hooks.hostedBackendConfigured = [hosted] { return hosted; };
}

void LocalDbComposition::install(LocalDbService& db, const SupabaseConfig& registry)
{
    db.configureHooks([&registry](LocalDbHooks& hooks) { configureHooks(hooks, registry); });
}
