#pragma once

#include "runtime/json_value.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <functional>
#include <optional>

class Database;
class SqlRow;
class SqlValue;
class SyncMutationBatch;

// The SQL side shared by the appointment and visit note stores: rows of table appointments as
// caller maps, the one-row read, and the one upsert mutation of an appointment row (the write
// sets its columns and updated_at to the commit's version time, the payload is the row read back).
class VisitRowSql {
public:
    VisitRowSql() = delete;

    static JsonObject toJson(const SqlRow& row);
    // The rows of one result as caller maps, each of its first `columns` columns (all when
    // negative), in their order. The maps are filled into copies of one map of the result's
    // column names, so they share its key index rather than building one each.
    static QList<JsonObject> toJson(const QList<SqlRow>& rows, int columns = -1);
    // A column's value as the caller maps carry it (a blob as null).
    static JsonValue jsonOf(const SqlValue& value);
    static std::optional<SqlRow> readRow(Database& tx, const QString& id, bool liveOnly);
    static JsonObject readJson(Database& tx, const QString& id);
    // Appends the mutation: write(tx, versionTimeUtc) changes the row; the row is read back.
    static SyncStoredRow appendUpsert(SyncMutationBatch& batch, const QString& id,
                                      const std::function<void(Database& tx, const QString& time)>& write);
    // The trimmed id; ArgumentError "A nonempty canonical ID is required." naming `name`.
    static QString requireId(const QString& id, const QString& name = QStringLiteral("id"));
    // "appointment_database_rebound" when the binding is no longer current (inside tx when given).
    static void requireCurrent(const std::optional<LocalWriteBinding>& binding, Database* tx = nullptr);
    static QString nowUtc(const LocalRecordContext& ctx);
    static void emit(const LocalRecordContext& ctx, const QString& type, const JsonObject& payload);
};
