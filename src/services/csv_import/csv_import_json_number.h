#pragma once

#include "runtime/json_value.h"

#include <cstdint>

// Whole numbers kept in the import's JSON columns (counts, row numbers, ids): an integer, a
// real cut to its whole part, or text of digits (trimmed); anything else reads as 0.
class CsvImportJsonNumber
{
public:
    static std::int64_t readWhole(const JsonValue& value);
};
