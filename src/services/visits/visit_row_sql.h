#pragma once

#include "runtime/json_value.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <functional>
#include <optional>

class Database;
class SqlRow;
class SyncMutationBatch;

// The SQL side shared by the appointment and visit note stores: rows of table appointments as
// caller maps, the one-row read, and the one upsert mutation of an appointment row (the write
// sets its columns and updated_at to the commit's version time, the payload is the row read back).
class VisitRowSql {
public:
    VisitRowSql() = delete;

    static JsonObject toJson(const SqlRow& row);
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
