#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// One medicine row of a prescription: the four texts the doctor edits and the catalogue link
// of the drug picked for it (its id, its composition and the exact name that came with it).
// The link is trusted only while the trimmed name still equals that picked name: one changed
// character drops the composition and the drug id from the saved entry.
class MedicineItem {
public:
    QString name;
    QString dosage;
    QString duration;
    QString instructions;
    std::optional<QString> drugId;
    std::optional<QString> composition;
    std::optional<QString> selectedName;

    // The composition the catalogue gives a typed name ("Custom"): never trusted.
    static QString customComposition() { return QStringLiteral("Custom"); }
    std::optional<QString> trustedComposition() const;
    std::optional<QString> trustedDrugId() const;
    // A stored medicine entry back as a row; linked again only when it carried a composition.
    static MedicineItem fromMap(const JsonObject& map);
    // The saved entry: "name", "dosage", "duration", "instructions", then "composition" and
    // "drug_id" while trusted. Call only for a row whose trimmed name is not empty.
    JsonObject toEntry() const;
    bool hasName() const;
};
