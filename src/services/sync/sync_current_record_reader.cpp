/*
 * Rebuilds the action and payload that describe one entity from its stored row. A shared setting
 * and an erasure barrier each have their own query in read(), while the other supported types go
 * through the table map and one generic query. A null deleted_at leads to an upsert and a text one
 * to a delete, with the payload contracts doing the encoding on every route. sharedSettingDelete
 * serves the case where the row is gone, so its caller must supply a version.
 */
#include "services/sync/sync_current_record_reader.h"

#include "runtime/halvyra_error.h"
#include "runtime/instant.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_stored_row.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"

namespace {

using Type = SyncEntityType;

// Both names are spliced into the SQL text, since identifiers cannot be bound, so they must stay
// literals from sourceFor. The entity id is bound as a value.
struct Source {
    const char* table;
    const char* idColumn;
    bool rowIdKey;  // the table's own integer "id" is local, not part of the record
};

std::optional<Source> sourceFor(SyncEntityType type)
{
    switch (type.value()) {
    case Type::patient: return Source{"patients", "patient_number", true};
    case Type::bill: return Source{"bills", "id", false};
    case Type::appointment: return Source{"appointments", "id", false};
    case Type::document: return Source{"local_documents", "id", false};
    case Type::rating: return Source{"star_ratings", "patient_id", true};
    case Type::messageLog: return Source{"message_logs", "sync_id", true};
    case Type::clinicalResource: return Source{"clinical_resources", "id", false};
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<SyncCurrentRecord> SyncCurrentRecordReader::read(Database& tx, SyncEntityType type, const QString& entityId)
{
    try {
        if (type == Type::sharedSetting) {
            const auto rows =
                tx.query(QStringLiteral("SELECT key, value FROM device_settings WHERE key = ? LIMIT 1"), {entityId});
            if (rows.isEmpty())
                return std::nullopt;
            SyncStoredRow row{{QStringLiteral("key"), SyncStoredValue::fromSql(rows.first().at(0))},
                              {QStringLiteral("value"), SyncStoredValue::fromSql(rows.first().at(1))}};
            return SyncCurrentRecord{SyncAction::upsert, SyncPayloadContracts::encodeUpsert(type, row)};
        }
        if (type == Type::patientErasureBarrier) {
            const auto rows = tx.query(QStringLiteral("SELECT patient_id, erased_at FROM patient_erasure_barriers WHERE "
                                                      "patient_id = ? LIMIT 1"),
                                       {entityId});
            if (rows.isEmpty())
                return std::nullopt;
            return SyncCurrentRecord{SyncAction::upsert,
                                     SyncPayloadContracts::encodeUpsert(type, SyncStoredRow::fromSql(rows.first()))};
        }
        const auto source = sourceFor(type);
        if (!source)
            return std::nullopt;
        // The live row first; a deleted one only when no live row holds the id.
        const auto rows = tx.query(QStringLiteral("SELECT * FROM %1 WHERE %2 = ? ORDER BY deleted_at IS NOT NULL, "
                                                  "rowid DESC LIMIT 1")
                                       .arg(QLatin1String(source->table), QLatin1String(source->idColumn)),
                                   {entityId});
        // The sort key is 0 for a live row and 1 for a deleted one: with deleted rows at rowid 4
        // and 9 and no live row, the row at 9 is taken.
        if (rows.isEmpty())
            return std::nullopt;
        SyncStoredRow row = SyncStoredRow::fromSql(rows.first());
        // Done before either encoding, so neither payload carries the local number. Where "id" is
        // itself the entity's key it has to stay.
        if (source->rowIdKey)
            row.remove(QStringLiteral("id"));
        const SyncStoredValue& deletedAt = row.value(QStringLiteral("deleted_at"));
        if (!deletedAt.isNull()) {
            const JsonValue at = deletedAt.json();
            // A deletion time that is not text gives no record; falling through to the upsert
            // would present a deleted row as live.
            if (!at.isString())
                return std::nullopt;
            return SyncCurrentRecord{
                SyncAction::delete_,
                SyncPayloadContracts::encodeDelete(at.toString(), entityId, type,
                                                   type == Type::clinicalResource ? std::optional(row) : std::nullopt)};
        }
        return SyncCurrentRecord{SyncAction::upsert, SyncPayloadContracts::encodeUpsert(type, row)};
    } catch (const HalvyraError&) {
        // A HalvyraError from a query or an encoder looks the same to the caller as a missing row.
        return std::nullopt;
    }
}

std::optional<SyncCurrentRecord> SyncCurrentRecordReader::sharedSettingDelete(Database& tx, const QString& key,
                                                                              const SyncVersion& version)
{
    // SELECT 1 is non-null whenever a row exists, even if its value is NULL. The check sits
    // outside the try, so its errors reach the caller.
    if (!tx.queryValue(QStringLiteral("SELECT 1 FROM device_settings WHERE key = ? LIMIT 1"), {key}).isNull())
        return std::nullopt;
    try {
        // With no row to hold a deletion time, it comes from the version, not from a clock read
        // here.
        return SyncCurrentRecord{
            SyncAction::delete_,
            SyncPayloadContracts::encodeDelete(SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(version.physicalMicros())), key,
                                               Type::sharedSetting)};
    } catch (const HalvyraError&) {
        return std::nullopt;
    }
}
