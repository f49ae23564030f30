#pragma once

#include <QString>

// The visit type of a bill. The declaration order is stored: the index is the
// value of the bill map's "type".
enum class BillType { newPatient = 0, oldPatient = 1, freePatient = 2 };

// The type's text form: "BillType." and the value's name ("BillType.freePatient").
inline QString billTypeText(BillType type)
{
    switch (type) {
    case BillType::newPatient:
        return QStringLiteral("BillType.newPatient");
    case BillType::oldPatient:
        return QStringLiteral("BillType.oldPatient");
    case BillType::freePatient:
        return QStringLiteral("BillType.freePatient");
    }
    return QStringLiteral("BillType.newPatient");
}
