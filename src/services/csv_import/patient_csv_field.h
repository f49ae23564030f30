#pragma once

#include <QString>
#include <array>

// The patient fields a CSV column can be imported into, in the order of the
// destination menu and of the field columns of the rows-needing-review file.
enum class PatientCsvField {
    patientNumber,
    patientName,
    mobileNumber,
    contactNumber,
    emailAddress,
    secondaryMobile,
    gender,
    address,
    locality,
    city,
    pincode,
    nationalId,
    dateOfBirth,
    age,
    anniversaryDate,
    bloodGroup,
    remarks,
    diagnosis,
    medicalHistory,
    referredBy,
    groups,
    patientNotes,
};

class PatientCsvFields {
public:
    static constexpr int count = 22;
    static constexpr std::array<PatientCsvField, count> all = {
        PatientCsvField::patientNumber,   PatientCsvField::patientName,    PatientCsvField::mobileNumber,
        PatientCsvField::contactNumber,   PatientCsvField::emailAddress,   PatientCsvField::secondaryMobile,
        PatientCsvField::gender,          PatientCsvField::address,        PatientCsvField::locality,
        PatientCsvField::city,            PatientCsvField::pincode,        PatientCsvField::nationalId,
        PatientCsvField::dateOfBirth,     PatientCsvField::age,            PatientCsvField::anniversaryDate,
        PatientCsvField::bloodGroup,      PatientCsvField::remarks,        PatientCsvField::diagnosis,
        PatientCsvField::medicalHistory,  PatientCsvField::referredBy,     PatientCsvField::groups,
        PatientCsvField::patientNotes,
    };
    // The value's name ("mobileNumber").
    static QString name(PatientCsvField field);
    // What the screens show: the name with a space before each capital letter,
    // lower-cased, first letter upper-cased ("Mobile number").
    static QString label(PatientCsvField field);
};
