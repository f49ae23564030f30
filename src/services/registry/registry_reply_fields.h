#pragma once

#include "runtime/json_value.h"

#include <QStringList>
#include <cstdint>

// The members of a registry reply's result, read strictly: anything out of shape throws
// RegistrySessionInvalid with the part's code.
class RegistryReplyFields {
public:
    // The text member, else RegistrySessionInvalid(part).
    static QString textOf(const JsonObject& object, const char* member, const char* part);
    // The integer member within [minimum, 2^53 - 1], else RegistrySessionInvalid(part).
    static std::int64_t integerOf(const JsonObject& object, const char* member, const char* part, std::int64_t minimum);
    // Whether the object has exactly these members (any order).
    static bool hasExactly(const JsonObject& object, const QStringList& members);
};
