/*
 * Reads a whole number from a JSON value of several kinds.
 */
#include "services/csv_import/csv_import_json_number.h"

#include "runtime/text_utils.h"

std::int64_t CsvImportJsonNumber::readWhole(const JsonValue& value)
{
    if (value.isInteger())
        return value.toInteger();
    if (value.isReal())
        return std::int64_t(value.toReal());
    if (value.isString()) {
        bool ok = false;
        // Text must be entirely a whole number: "12" gives 12, "12.5" gives 0.
        const qint64 n = TextUtils::trim(value.toString()).toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}
