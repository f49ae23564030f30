/*
 * Fixes one column order for clinical resource rows and turns a name-keyed stored row into SQL
 * parameters in that order. The column text and the bound values come from the same list, so the
 * value at position n belongs to the nth column named in the statement. Both lists are built on
 * first use and then shared.
 */
#include "services/clinical_resources/clinical_resource_row.h"

#include "runtime/argument_error.h"
#include "storage/sql_value.h"

const QStringList& ClinicalResourceRow::columns()
{
    static const QStringList c = {
        QStringLiteral("id"),               QStringLiteral("tenant_namespace"),   QStringLiteral("module_id"),
        QStringLiteral("schema_name"),      QStringLiteral("schema_version"),     QStringLiteral("scope_type"),
        QStringLiteral("scope_id"),         QStringLiteral("patient_id"),         QStringLiteral("parent_resource_id"),
        QStringLiteral("root_resource_id"), QStringLiteral("event_kind"),         QStringLiteral("payload_json"),
        QStringLiteral("extensions_json"),  QStringLiteral("content_hash"),       QStringLiteral("created_at"),
        QStringLiteral("recorded_at"),      QStringLiteral("actor_user_id"),      QStringLiteral("actor_device_id"),
        QStringLiteral("correction_of_id"), QStringLiteral("supersedes_id"),      QStringLiteral("reference_ids_json"),
        QStringLiteral("updated_at"),       QStringLiteral("deleted_at"),
    };
    return c;
}

// Naming the columns matters because the physical order can differ: a table that gained
// extensions_json through ALTER TABLE has it last, not thirteenth.
const QString& ClinicalResourceRow::columnList()
{
    static const QString list = columns().join(QStringLiteral(", "));
    return list;
}

QList<SqlValue> ClinicalResourceRow::sqlValues(const SyncStoredRow& row)
{
    QList<SqlValue> out;
    out.reserve(columns().size());
    for (const QString& column : columns()) {
        const SyncStoredValue& v = row.value(column);
        // Blobs are bound as bytes before the JSON view is looked at, so a mistyped column keeps
        // its type on the way back to SQLite.
        if (const QByteArray* blob = v.blobPtr()) {
            out.append(SqlValue(*blob));
            continue;
        }
        const JsonValue& j = v.json();
        switch (j.type()) {
        case JsonValue::Type::Null: out.append(SqlValue()); break;
        case JsonValue::Type::Bool: out.append(SqlValue(j.toBool())); break;
        case JsonValue::Type::Integer: out.append(SqlValue(qint64(j.toInteger()))); break;
        case JsonValue::Type::Real: out.append(SqlValue(j.toReal())); break;
        case JsonValue::Type::String: out.append(SqlValue(*j.stringPtr())); break;
        // Arrays and objects end here: a column such as payload_json must already hold its JSON
        // encoded as text.
        default:
            throw ArgumentError(column, QStringLiteral("A clinical resource column holds text, a number or NULL."));
        }
    }
    return out;
}

const QString* ClinicalResourceRow::text(const SyncStoredRow& row, const QString& column)
{
    const SyncStoredValue* v = row.find(column);
    return v ? v->json().stringPtr() : nullptr;
}
