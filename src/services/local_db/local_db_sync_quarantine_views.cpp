/*
 * Turns SQL results over sync_quarantine and three local tables into JSON objects, counts and
 * plain string lists. Each call fetches the handle from the provider once and keeps that shared
 * pointer until it returns, so a changed handle is picked up by the next call. Quarantine rows are
 * split by transport: those marked drive_outbox on one side, all others, including rows with no
 * transport, on the other. A list and its count use the same conditions and must be changed
 * together.
 */
#include "services/local_db/local_db_sync_quarantine_views.h"

#include "services/local_db/local_db_service.h"
#include "storage/database.h"

namespace {

const QString kResolved = QStringLiteral("resolved");
const QString kSuperseded = QStringLiteral("superseded");
const QString kDriveOutbox = QStringLiteral("drive_outbox");

// Blobs become lower-case hex text, so the bytes 0A FF give "0aff"; nothing in the result tells
// that text from a real text column.
JsonValue jsonOf(const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Null: return JsonValue();
    case SqlValue::Type::Integer: return JsonValue(std::int64_t(v.integer()));
    case SqlValue::Type::Real: return JsonValue(v.real());
    case SqlValue::Type::Text: return JsonValue(v.text());
    case SqlValue::Type::Blob: return JsonValue(QString::fromLatin1(v.blob().toHex()));
    }
    return JsonValue();
}

QList<JsonObject> rowMaps(const QList<SqlRow>& rows)
{
    QList<JsonObject> out;
    out.reserve(rows.size());
    for (const SqlRow& row : rows) {
        JsonObject map;
        // Keys come from the result's own column names, so a column added to a table read with
        // SELECT * shows up without a change here.
        for (int i = 0; i < row.size(); ++i)
            map.insert(row.columns().at(i), jsonOf(row.at(i)));
        out.append(std::move(map));
    }
    return out;
}

QStringList texts(const QList<SqlRow>& rows)
{
    QStringList out;
    out.reserve(rows.size());
    for (const SqlRow& row : rows)
        out.append(row.at(0).isNull() ? QStringLiteral("null") : row.at(0).toText());
    return out;
}

}  // namespace

// The lambda holds a reference, so the service must outlive this object.
LocalDbSyncQuarantineViews::LocalDbSyncQuarantineViews(LocalDbService& service)
    : _database([&service] { return service.database(); })
{
}

QList<JsonObject> LocalDbSyncQuarantineViews::listDriveOutboxQuarantine(int limit)
{
    auto db = _database();
    if (!db)
        return {};
    // In SQL, NULL NOT IN (...) is not true, hence the separate test that keeps rows without a
    // status. SQLite reads a negative LIMIT as no limit, so -1 is raised to 0 and returns no rows.
    return rowMaps(db->query(QStringLiteral("SELECT * FROM sync_quarantine WHERE transport = ? AND (status IS NULL OR "
                                            "status NOT IN (?, ?)) ORDER BY last_attempt_at DESC LIMIT ?"),
                             {kDriveOutbox, kResolved, kSuperseded, qint64(std::max(limit, 0))}));
}

std::int64_t LocalDbSyncQuarantineViews::getDriveOutboxQuarantineCount()
{
    auto db = _database();
    if (!db)
        return 0;
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE transport = ? AND (status IS NULL OR "
                                         "status NOT IN (?, ?))"),
                          {kDriveOutbox, kResolved, kSuperseded})
        .toInteger(0);
}

QList<JsonObject> LocalDbSyncQuarantineViews::listInboundQuarantine()
{
    auto db = _database();
    if (!db)
        return {};
    return rowMaps(db->query(QStringLiteral("SELECT * FROM sync_quarantine WHERE (status IS NULL OR status NOT IN (?, ?)) "
                                            "AND (transport IS NULL OR transport <> ?) ORDER BY last_attempt_at DESC "
                                            "LIMIT 20"),
                             {kResolved, kSuperseded, kDriveOutbox}));
}

std::int64_t LocalDbSyncQuarantineViews::getInboundQuarantineCount()
{
    auto db = _database();
    if (!db)
        return 0;
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE (status IS NULL OR status NOT IN (?, "
                                         "?)) AND (transport IS NULL OR transport <> ?)"),
                          {kResolved, kSuperseded, kDriveOutbox})
        .toInteger(0);
}

int LocalDbSyncQuarantineViews::clearInboundQuarantine()
{
    auto db = _database();
    if (!db)
        return 0;
    // Status plays no part, so the result can exceed the inbound count: 5 open and 3 resolved rows
    // count as 5 but delete as 8.
    return db->execute(QStringLiteral("DELETE FROM sync_quarantine WHERE transport IS NULL OR transport <> ?"), {kDriveOutbox})
        .changes;
}

QStringList LocalDbSyncQuarantineViews::getAllPatientNumbers()
{
    auto db = _database();
    if (!db)
        return {};
    QStringList out;
    for (const SqlRow& row : db->query(QStringLiteral("SELECT patient_number, updated_at FROM patients"))) {
        // A patient numbered 17 without an update time yields "17:null".
        const auto part = [](const SqlValue& v) { return v.isNull() ? QStringLiteral("null") : v.toText(); };
        out.append(part(row.at(0)) + u':' + part(row.at(1)));
    }
    return out;
}

QStringList LocalDbSyncQuarantineViews::getAllDocumentIds()
{
    auto db = _database();
    return db ? texts(db->query(QStringLiteral("SELECT id FROM local_documents"))) : QStringList{};
}

QStringList LocalDbSyncQuarantineViews::getAllBillIds()
{
    auto db = _database();
    return db ? texts(db->query(QStringLiteral("SELECT id FROM bills"))) : QStringList{};
}
