#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

// A named prescription without a patient: complaint, diagnosis, advice and medicines (each
// with exactly "name", "dosage", "duration" and "instructions"). Never a patient detail, a
// catalogue id or a composition.
struct PrescriptionFavourite {
    struct Medicine {
        QString name;
        QString dosage;
        QString duration;
        QString instructions;
        bool operator==(const Medicine&) const = default;
    };

    QString name;
    QString complaint;
    QString diagnosis;
    QString notes;
    QList<Medicine> medicines;

    bool operator==(const PrescriptionFavourite&) const = default;

    static std::optional<PrescriptionFavourite> tryFromJson(const JsonValue& value);
    JsonObject toJson() const;
    // The medicines as stored entries ("name", "dosage", "duration", "instructions").
    QList<JsonObject> medicineMaps() const;
};
