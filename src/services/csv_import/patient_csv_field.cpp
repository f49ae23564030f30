/*
 * Maps each field to its fixed name and derives the display label from that name.
 */
#include "services/csv_import/patient_csv_field.h"

namespace {
// Indexed by the enum's value, so the order here must match the enumerators.
constexpr std::array<const char*, PatientCsvFields::count> kNames = {
    "patientNumber", "patientName", "mobileNumber",   "contactNumber", "emailAddress", "secondaryMobile",
    "gender",        "address",     "locality",       "city",          "pincode",      "nationalId",
    "dateOfBirth",   "age",         "anniversaryDate", "bloodGroup",   "remarks",      "diagnosis",
    "medicalHistory", "referredBy", "groups",         "patientNotes",
};
}

QString PatientCsvFields::name(PatientCsvField field)
{
    return QString::fromLatin1(kNames[static_cast<std::size_t>(field)]);
}

QString PatientCsvFields::label(PatientCsvField field)
{
    const QString source = name(field);
    QString out;
    for (const QChar c : source) {
        // Capitals mark word starts: "dateOfBirth" becomes "date of birth", and the last step
        // makes it "Date of birth".
        if (c.isUpper() && !out.isEmpty())
            out.append(u' ');
        out.append(c.toLower());
    }
    if (!out.isEmpty())
        out[0] = out[0].toUpper();
    return out;
}
