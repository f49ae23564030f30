#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_entity_type.h"

#include <QString>
#include <optional>

class Database;

// The one rule every write path asks once the legacy store room has been cut over to the
// dental inventory records (the marker row "dental_inventory_migration_v1" exists): the legacy
// stock settings and stock issue documents may no longer change, and the marker itself can
// never be written or removed through the shared-setting paths. Reads run in the caller's
// transaction, so the answer holds for the write made in it. Stateless.
class InventoryMigrationPolicy {
public:
    InventoryMigrationPolicy() = delete;

    static const QString kMarkerKey;  // "dental_inventory_migration_v1"

    // Why a write may not proceed.
    enum class Refusal { markerMutation, legacyWriteAfterCutover };

    static bool markerPresent(Database& db);
    // The refusal of the write, or none when it may proceed.
    static std::optional<Refusal> refusalFor(Database& tx, const QString& entityId, SyncEntityType entityType,
                                             const JsonObject& values);
    // The same as its code: "inventory_migration_marker_mutation_forbidden",
    // "inventory_legacy_write_after_cutover", or none.
    static std::optional<QString> rejectionFor(Database& tx, const QString& entityId, SyncEntityType entityType,
                                               const JsonObject& values);
    static QString codeOf(Refusal refusal);
    // Throws the refusal: InventoryLegacyWriteAfterCutover, or a StateError with the marker's code.
    [[noreturn]] static void refuse(Refusal refusal);
};
