/*
 * Turns appointments rows into JSON and gives the visit stores one way to change a row under sync.
 * A change goes through appendUpsert, which runs the caller's write inside the batch's mutation,
 * reads the row back and encodes that as the payload, so what is sent is what was stored. The
 * class keeps no state: the transaction, clock and event bus come in with each call.
 */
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
#include "services/visits/appointment_database_rebound.h"
#include "storage/database.h"

#include <algorithm>

JsonValue VisitRowSql::jsonOf(const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Integer:
        return JsonValue(static_cast<long long>(v.integer()));
    case SqlValue::Type::Real:
        return JsonValue(v.real());
    case SqlValue::Type::Text:
        return JsonValue(v.text());
    // Null and blob columns both give a null value, so a caller cannot tell a blob from an empty
    // column.
    case SqlValue::Type::Null:
    case SqlValue::Type::Blob:
        break;
    }
    return JsonValue();
}

JsonObject VisitRowSql::toJson(const SqlRow& row)
{
    // Straight from the columns: the values the stored row would carry, blobs as null.
    JsonObject out;
    const QStringList& columns = row.columns();
    for (int i = 0; i < row.size(); ++i)
        out.insert(columns.at(i), jsonOf(row.at(i)));
    return out;
}

QList<JsonObject> VisitRowSql::toJson(const QList<SqlRow>& rows, int columns)
{
    QList<JsonObject> out;
    out.reserve(rows.size());
    JsonObject layout;
    const QStringList* layoutOf = nullptr;
    int width = -1;
    for (const SqlRow& row : rows) {
        // For a row of 5 columns, a limit of 2 gives 2, a limit of 9 gives 5 and -1 gives 5.
        const int n = columns < 0 ? row.size() : std::min(columns, row.size());
        // Rows are matched by the address of their column list, not by its names, so the map is
        // rebuilt only where that address or the width changes.
        if (&row.columns() != layoutOf || n != width) {
            // A new result (or width): one map of its column names, values null. A copy filled
            // in column order is what inserting the members one by one gives (a repeated name
            // keeps its first place and takes the later value), found through the shared index.
            layoutOf = &row.columns();
            width = n;
            layout = JsonObject();
            for (int i = 0; i < n; ++i)
                layout.insert(layoutOf->at(i), JsonValue());
        }
        JsonObject one = layout;
        // Columns id, note, id holding 1, x, 2 give id 2 and note x, in that order.
        for (int i = 0; i < n; ++i)
            one.insert(layoutOf->at(i), jsonOf(row.at(i)));
        out.append(std::move(one));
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
            // The write gets the version's physical time as text, so a row that stores it in
            // updated_at agrees with the version it is synced under.
            write(tx, PatientRowSql::utcText(v.physicalMicros()));
            // Read without the live filter, so a write that sets deleted_at still finds its row
            // for the payload. A row that is not there gives an empty stored row.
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
    // Without a transaction the binding's plain check is asked, with one the check that takes it.
    // A binding that lacks the check asked for counts as current, as does no binding at all.
    const bool current = tx ? (!binding->isCurrentInTransaction || binding->isCurrentInTransaction(*tx))
                            : (!binding->isCurrent || binding->isCurrent());
    if (!current)
        throw AppointmentDatabaseRebound();
}

QString VisitRowSql::nowUtc(const LocalRecordContext& ctx)
{
    return (ctx.clock ? ctx.clock->now() : Clock::system().now()).toIsoString();
}

void VisitRowSql::emit(const LocalRecordContext& ctx, const QString& type, const JsonObject& payload)
{
    // A context without a bus drops the event silently.
    if (ctx.bus)
        ctx.bus->emit(type, payload);
}
