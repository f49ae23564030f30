/*
 * Decides whether a shared setting or document may be written, given the inventory cutover marker
 * in the device settings. The decision is made once in refusalFor; other methods turn its result
 * into a code or an exception, so a caller can either report a refusal or throw it.
 */
#include "services/sync/inventory_migration_policy.h"

#include "runtime/state_error.h"
#include "services/sync/inventory_legacy_write_after_cutover.h"
#include "storage/database.h"

const QString InventoryMigrationPolicy::kMarkerKey = QStringLiteral("dental_inventory_migration_v1");

namespace {
const QString kStockIssue = QStringLiteral("stock_issue");
}

bool InventoryMigrationPolicy::markerPresent(Database& db)
{
    return !db.query(QStringLiteral("SELECT key FROM device_settings WHERE key = ?1 LIMIT 1"), {kMarkerKey}).isEmpty();
}

std::optional<InventoryMigrationPolicy::Refusal> InventoryMigrationPolicy::refusalFor(Database& tx, const QString& entityId,
                                                                                    SyncEntityType entityType,
                                                                                    const JsonObject& values)
{
    // Tested before the marker is looked up, so a write to the marker is refused even while it
    // does not exist yet.
    if (entityType == SyncEntityType::sharedSetting && entityId == kMarkerKey)
        return Refusal::markerMutation;
    // Other entity types leave here without any database read.
    if (entityType != SyncEntityType::sharedSetting && entityType != SyncEntityType::document)
        return std::nullopt;
    if (!markerPresent(tx))
        return std::nullopt;
    const Refusal rejected = Refusal::legacyWriteAfterCutover;
    // Only these two settings are frozen after the cutover; other shared settings stay writable.
    if (entityType == SyncEntityType::sharedSetting)
        return entityId == QStringLiteral("template_stock_items") || entityId == QStringLiteral("template_stock_batches")
                   ? std::optional<Refusal>(rejected)
                   : std::nullopt;
    // Catches a new stock issue, or another document being turned into one, from the incoming
    // values alone.
    if (values.value(QStringLiteral("doc_type")) == JsonValue(kStockIssue))
        return rejected;
    // The stored type is needed as well: a change that leaves out doc_type, or sets it to
    // something else, would otherwise get past the test above and alter an existing stock issue.
    const SqlValue stored =
        tx.queryValue(QStringLiteral("SELECT doc_type FROM local_documents WHERE id = ?1 LIMIT 1"), {entityId});
    if (stored.type() == SqlValue::Type::Text && stored.text() == kStockIssue)
        return rejected;
    return std::nullopt;
}

std::optional<QString> InventoryMigrationPolicy::rejectionFor(Database& tx, const QString& entityId,
                                                              SyncEntityType entityType, const JsonObject& values)
{
    if (const auto refusal = refusalFor(tx, entityId, entityType, values))
        return codeOf(*refusal);
    return std::nullopt;
}

QString InventoryMigrationPolicy::codeOf(Refusal refusal)
{
    return refusal == Refusal::markerMutation ? QStringLiteral("inventory_migration_marker_mutation_forbidden")
                                              : QStringLiteral("inventory_legacy_write_after_cutover");
}

// Both branches throw a StateError or a type derived from it, so one handler can catch either,
// while the cutover case can also be caught by its own type.
void InventoryMigrationPolicy::refuse(Refusal refusal)
{
    if (refusal == Refusal::legacyWriteAfterCutover)
        throw InventoryLegacyWriteAfterCutover();
    throw StateError(codeOf(refusal));
}
