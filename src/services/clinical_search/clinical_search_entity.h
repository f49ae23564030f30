#pragma once

#include <QString>
#include <optional>

// The kinds of record the clinical search index holds. The order is fixed (it is the order of
// every kind list the index builds); the wire name of each value is its name.
enum class ClinicalSearchEntity { patient = 0, bill = 1, appointment = 2, document = 3, message = 4 };

class ClinicalSearchEntityWire {
public:
    ClinicalSearchEntityWire() = delete;
    static QString wireName(ClinicalSearchEntity entity);
    // Exactly the five wire names; anything else is none.
    static std::optional<ClinicalSearchEntity> fromWire(const QString& wire);
};
