#pragma once

#include <QString>
#include <functional>

class Database;

// The two tables of the one-time sync state bootstrap (the staged manifest and the entities
// touched locally while it runs), their shape checks with rebuild, and the triggers on the
// synced domain tables and on device_settings that record every touched record in
// sync_bootstrap_dirty_entities under the clinic's tenant namespace and the owner token of the
// bootstrap run that holds the database at that moment.
class SyncBootstrapSchema {
public:
    SyncBootstrapSchema() = delete;

    // Device settings the triggers read (the settings store's spellings).
    static const QString kTenantNamespaceSetting;  // "local_data_tenant_namespace"
    static const QString kOwnerTokenSetting;       // "sync_state_bootstrap_owner_v1"

    // Creates both tables when absent, adds the manifest's later columns, rebuilds an older
    // shape of either, then drops and creates every dirty-entity trigger.
    static void install(Database& db);

    // The canonical chart number of a SQL expression: trimmed, upper-cased, "P" before a run
    // of digits ("0042" -> "P0042", "p-7" -> "P-7").
    static QString aliasIdentity(const QString& expression);
    // The settings row's identity expression ("NEW" or "OLD").
    static QString settingIdentity(const QString& row);
    // The settings rows the triggers track, over "NEW" or "OLD".
    static QString trackedSettingPredicate(const QString& row);

    // For tests of the rebuilds: the clock of the "_legacy_<micros>" table names.
    static void setClockForTests(std::function<qint64()> nowMicros);

private:
    static void ensureManifestSchema(Database& db);
    static void ensureDirtyEntitiesSchema(Database& db);
    static void installDirtyTriggers(Database& db);
};
