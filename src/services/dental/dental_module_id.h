#pragma once

#include <QHash>
#include <QString>

// The id of a dental module ("dental.core"); equal when the texts are equal.
struct DentalModuleId {
    QString value;

    bool operator==(const DentalModuleId&) const = default;
};

inline size_t qHash(const DentalModuleId& id, size_t seed = 0) { return qHash(id.value, seed); }
