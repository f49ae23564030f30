#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringView>

// The text rules the clinic's operations records (operatories, provider schedules, role
// bundles) share.
class DentalOperationsValue {
public:
    DentalOperationsValue() = delete;

    // ^[a-z0-9][a-z0-9._-]{0,63}$: the stable id of an operatory, provider or role bundle.
    static bool isSlug(QStringView text);
    // Not empty, equal to its trimmed form, at most maxUnits UTF-16 code units and maxBytes
    // UTF-8 bytes, no code point below 32 or equal to 127.
    static bool isLine(QStringView text, qsizetype maxUnits, qsizetype maxBytes);
    // The compact canonical JSON text (keys in UTF-16 code-unit order).
    static QString canonicalJson(const JsonObject& object);
};
