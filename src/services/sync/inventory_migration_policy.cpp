#include "services/sync/inventory_migration_policy.h"

#include "storage/database.h"

const QString InventoryMigrationPolicy::kMarkerKey = QStringLiteral("dental_inventory_migration_v1");

namespace {
const QString kStockIssue = QStringLiteral("stock_issue");
}

bool InventoryMigrationPolicy::markerPresent(Database& db)
{
    return !db.query(QStringLiteral("SELECT key FROM device_settings WHERE key = ?1 LIMIT 1"), {kMarkerKey}).isEmpty();
}

std::optional<QString> InventoryMigrationPolicy::rejectionFor(Database& tx, const QString& entityId,
                                                              SyncEntityType entityType, const JsonObject& values)
{
    if (entityType == SyncEntityType::sharedSetting && entityId == kMarkerKey)
        return QStringLiteral("inventory_migration_marker_mutation_forbidden");
    if (entityType != SyncEntityType::sharedSetting && entityType != SyncEntityType::document)
        return std::nullopt;
    if (!markerPresent(tx))
        return std::nullopt;
    const QString rejected = QStringLiteral("inventory_legacy_write_after_cutover");
    if (entityType == SyncEntityType::sharedSetting)
        return entityId == QStringLiteral("template_stock_items") || entityId == QStringLiteral("template_stock_batches")
                   ? std::optional<QString>(rejected)
                   : std::nullopt;
    if (values.value(QStringLiteral("doc_type")) == JsonValue(kStockIssue))
        return rejected;
    const SqlValue stored =
        tx.queryValue(QStringLiteral("SELECT doc_type FROM local_documents WHERE id = ?1 LIMIT 1"), {entityId});
    if (stored.type() == SqlValue::Type::Text && stored.text() == kStockIssue)
        return rejected;
    return std::nullopt;
}
