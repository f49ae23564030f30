#include "services/visits/visit_row_sql.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"

JsonObject VisitRowSql::toJson(const SqlRow& row)
{
    // Straight from the columns (a day's list converts every row): the values the stored row
    // would carry, blobs as null. The rows of one result share their column list, so the
    // object's keys (and their lookup index) are laid out once per result and each row fills a
    // copy of that shape.
    const QStringList& columns = row.columns();
    thread_local QStringList shapeColumns;
    thread_local JsonObject shape;
    if (shapeColumns.constData() != columns.constData() || shapeColumns.size() != columns.size()) {
        JsonObject fresh;
        for (const QString& column : columns)
            fresh.insert(column, JsonValue());
        shape = std::move(fresh);
        shapeColumns = columns;
    }
    JsonObject out = shape;
    for (int i = 0; i < row.size(); ++i) {
        const SqlValue& v = row.at(i);
        switch (v.type()) {
        case SqlValue::Type::Integer:
            out.insert(columns.at(i), JsonValue(static_cast<long long>(v.integer())));
            break;
        case SqlValue::Type::Real:
            out.insert(columns.at(i), JsonValue(v.real()));
            break;
        case SqlValue::Type::Text:
            out.insert(columns.at(i), JsonValue(v.text()));
            break;
        case SqlValue::Type::Null:
        case SqlValue::Type::Blob:
            out.insert(columns.at(i), JsonValue());
            break;
        }
    }
    return out;
}

std::optional<SqlRow> VisitRowSql::readRow(Database& tx, const QString& id, bool liveOnly)
{
    const auto rows = tx.query(liveOnly ? QStringLiteral("SELECT * FROM appointments WHERE id = ? AND deleted_at IS NULL")
                                        : QStringLiteral("SELECT * FROM appointments WHERE id = ?"),
                               {id});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

JsonObject VisitRowSql::readJson(Database& tx, const QString& id)
{
    const auto row = readRow(tx, id, false);
    return row ? toJson(*row) : JsonObject();
}

SyncStoredRow VisitRowSql::appendUpsert(SyncMutationBatch& batch, const QString& id,
                                        const std::function<void(Database& tx, const QString& time)>& write)
{
    return batch.appendMutation<SyncStoredRow>(
        SyncAction::upsert, id, SyncEntityType::appointment,
        [](const SyncStoredRow& back, const SyncVersion&) {
            return SyncPayloadContracts::encodeUpsert(SyncEntityType::appointment, back);
        },
        [&](Database& tx, const SyncVersion& v) {
            write(tx, PatientRowSql::utcText(v.physicalMicros()));
            const auto back = readRow(tx, id, false);
            return back ? SyncStoredRow::fromSql(*back) : SyncStoredRow{};
        });
}

QString VisitRowSql::requireId(const QString& id, const QString& name)
{
    const QString trimmed = TextUtils::trim(id);
    if (trimmed.isEmpty())
        throw ArgumentError(name, QStringLiteral("A nonempty canonical ID is required."));
    return trimmed;
}

void VisitRowSql::requireCurrent(const std::optional<LocalWriteBinding>& binding, Database* tx)
{
    if (!binding)
        return;
    const bool current = tx ? (!binding->isCurrentInTransaction || binding->isCurrentInTransaction(*tx))
                            : (!binding->isCurrent || binding->isCurrent());
    if (!current)
        throw StateError(QStringLiteral("appointment_database_rebound"));
}

QString VisitRowSql::nowUtc(const LocalRecordContext& ctx)
{
    return (ctx.clock ? ctx.clock->now() : Clock::system().now()).toIsoString();
}

void VisitRowSql::emit(const LocalRecordContext& ctx, const QString& type, const JsonObject& payload)
{
    if (ctx.bus)
        ctx.bus->emit(type, payload);
}
