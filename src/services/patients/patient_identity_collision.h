#pragma once

#include <QString>
#include <optional>

// A recorded identity collision as the staff see it: the patient number (taken from the record's
// key) and the six text members of the record's JSON value.
struct PatientIdentityCollision {
    QString patientNumber, localName, incomingName, localCreatedAt, incomingCreatedAt, incomingOrigin, detectedAt;

    // None when the number or the value is empty, or the value is not a JSON object; otherwise
    // each field is its member's text form (the empty text when the member is absent or null).
    static std::optional<PatientIdentityCollision> tryDecode(const QString& patientNumber, const QString& value);
};
