/*
 * Turns SQLite values into the JSON-or-blob form used for stored rows, and gives JSON access that
 * also works on a blob.
 */
#include "services/sync/sync_stored_value.h"

#include "storage/sql_value.h"

SyncStoredValue SyncStoredValue::fromSql(const SqlValue& value)
{
    switch (value.type()) {
    case SqlValue::Type::Null: return SyncStoredValue();
    case SqlValue::Type::Integer: return SyncStoredValue(JsonValue(static_cast<long long>(value.integer())));
    case SqlValue::Type::Real: return SyncStoredValue(JsonValue(value.real()));
    case SqlValue::Type::Text: return SyncStoredValue(JsonValue(value.text()));
    case SqlValue::Type::Blob: return SyncStoredValue::blob(value.blob());
    }
    return SyncStoredValue();
}

const JsonValue& SyncStoredValue::json() const
{
    // A blob has no JSON value to refer to, so callers get this shared null and must ask isBlob to
    // tell the two apart.
    static const JsonValue null;
    const JsonValue* value = std::get_if<JsonValue>(&_v);
    return value ? *value : null;
}
