#pragma once

#include "runtime/json_value.h"

#include <QStringList>

#include <optional>

// What the patient's drug-allergy answer says.
enum class ClinicalAllergyState { known, noneKnown, notRecorded };
// Whether the answer could be read at all.
enum class ClinicalAllergyAvailability { loading, ready, unavailable };

// The drug-allergy answer read from a patient row (column name to value): the listed
// allergies, the no-known-drug-allergies flag and whether the row carried a readable answer.
class ClinicalAllergyRecord {
public:
    ClinicalAllergyRecord() = default; // the empty record: an answer that could not be read
    ClinicalAllergyRecord(QStringList allergies, bool noKnownDrugAllergies, bool available);

    // Never fails. A row without the "allergies" column, or with a value that is not a JSON
    // list of non-blank texts, gives the empty record. A column that is null or blank (the
    // patient was never asked; older rows hold null) gives an available record in the state
    // notRecorded whatever the flag says, because no list was ever written beside it.
    static ClinicalAllergyRecord fromPatientRow(const std::optional<JsonObject>& row);

    const QStringList& allergies() const { return _allergies; }
    bool noKnownDrugAllergies() const { return _noKnownDrugAllergies; }
    bool available() const { return _available; }

    ClinicalAllergyState state() const;
    bool isPrescribingSafe() const;

    bool operator==(const ClinicalAllergyRecord&) const = default;

private:
    QStringList _allergies;
    bool _noKnownDrugAllergies = false;
    bool _available = false;
};
