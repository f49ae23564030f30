#include "services/sync/sync_stored_value.h"

const JsonValue& SyncStoredValue::json() const
{
    static const JsonValue null;
    const JsonValue* value = std::get_if<JsonValue>(&_v);
    return value ? *value : null;
}
