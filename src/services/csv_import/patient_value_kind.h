#pragma once

// The kind of value a patient field holds; each ties the field to one share of a
// column's value profile.
enum class PatientValueKind {
    identifier,
    personName,
    phone,
    email,
    date,
    age,
    gender,
    postalCode,
    shortText,
    freeText,
};
