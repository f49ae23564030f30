#pragma once

class Database;
class LocalDbInstallerRegistry;

// The device table screening_batch_delete_progress (tenant_namespace, batch_id,
// resource_ids_json, next_offset, updated_at; key tenant_namespace and batch_id): per batch, the
// JSON list of the record identifiers a deletion goes through and the offset it reached. This
// build writes and reads no rows: the table exists from the first open on, a restore empties it
// and the backup comparison skips it.
class ScreeningBatchDeleteProgressStore {
public:
    ScreeningBatchDeleteProgressStore() = delete;

    // Creates the table. Idempotent.
    static void ensureSchema(Database& db);
    // Puts ensureSchema into the clinic database's create, upgrade and open steps.
    static void installInto(LocalDbInstallerRegistry& registry);
};
