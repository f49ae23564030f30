#pragma once

#include <QString>

// The medicine lists of India's telemedicine practice guidelines, in their order.
enum class TelemedicineList { listO, listA, listB, prohibited };

inline QString telemedicineListLabel(TelemedicineList list)
{
    switch (list) {
    case TelemedicineList::listO: return QStringLiteral("List O");
    case TelemedicineList::listA: return QStringLiteral("List A");
    case TelemedicineList::listB: return QStringLiteral("List B");
    case TelemedicineList::prohibited: return QStringLiteral("Prohibited list");
    }
    return QString();
}
