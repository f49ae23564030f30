#include "services/csv_import/patient_csv_schema.h"

namespace {
PatientFieldDefinition define(PatientCsvField field, const char* key, PatientValueKind kind,
                              std::initializer_list<const char*> aliases, bool acceptsExtraCells = false)
{
    PatientFieldDefinition d;
    d.field = field;
    d.key = QString::fromLatin1(key);
    for (const char* alias : aliases)
        d.aliases.append(QString::fromLatin1(alias));
    d.valueKind = kind;
    d.acceptsExtraCells = acceptsExtraCells;
    return d;
}

QList<PatientFieldDefinition> buildTable()
{
    using F = PatientCsvField;
    using K = PatientValueKind;
    return {
        define(F::patientNumber, "patient_number", K::identifier,
               {"patientnumber", "patientno", "patientid", "patientcode", "mrn", "uhid", "registrationnumber",
                "registrationno", "regno", "hospitalid"}),
        define(F::patientName, "patient_name", K::personName,
               {"patientname", "fullname", "name", "clientname", "membername"}),
        define(F::mobileNumber, "mobile_number", K::phone,
               {"mobilenumber", "mobileno", "mobile", "mobilephone", "primarymobile", "primaryphone", "phone",
                "phoneno", "phonenumber", "whatsapp", "whatsappnumber", "contactmobile"}),
        define(F::contactNumber, "contact_number", K::phone,
               {"contactnumber", "contactno", "telephone", "telephonenumber", "landline", "landlinenumber",
                "officephone"}),
        define(F::emailAddress, "email_address", K::email, {"emailaddress", "email", "emailid", "mail", "mailid"}),
        define(F::secondaryMobile, "secondary_mobile", K::phone,
               {"secondarymobile", "secondmobile", "mobile2", "alternatemobile", "altmobile", "secondaryphone",
                "alternatephone", "emergencyphone"}),
        define(F::gender, "gender", K::gender, {"gender", "sex"}),
        define(F::address, "address", K::freeText,
               {"address", "fulladdress", "streetaddress", "residentialaddress", "postaladdress"}, true),
        define(F::locality, "locality", K::shortText,
               {"locality", "area", "neighbourhood", "neighborhood", "suburb"}),
        define(F::city, "city", K::shortText, {"city", "town", "village"}),
        define(F::pincode, "pincode", K::postalCode, {"pincode", "pin", "zipcode", "zip", "postalcode", "postcode"}),
        define(F::nationalId, "national_id", K::identifier,
               {"nationalid", "nationalidentifier", "aadhaar", "aadhar", "aadhaarnumber", "aadharnumber", "uid",
                "governmentid", "govtid"}),
        define(F::dateOfBirth, "date_of_birth", K::date, {"dateofbirth", "birthdate", "birthdt", "dob", "patientdob"}),
        define(F::age, "age", K::age, {"age", "patientage", "ageyears", "yearsofage"}),
        define(F::anniversaryDate, "anniversary_date", K::date,
               {"anniversarydate", "anniversary", "weddinganniversary", "marriagedate"}),
        define(F::bloodGroup, "blood_group", K::shortText, {"bloodgroup", "bloodtype", "bloodgrp"}),
        define(F::remarks, "remarks", K::freeText, {"remarks", "remark", "comments", "comment", "observations"}, true),
        define(F::diagnosis, "diagnosis", K::freeText, {"diagnosis", "diagnoses", "condition", "clinicaldiagnosis"},
               true),
        define(F::medicalHistory, "medical_history", K::freeText,
               {"medicalhistory", "history", "pastmedicalhistory", "clinicalhistory"}, true),
        define(F::referredBy, "referred_by", K::shortText,
               {"referredby", "referrer", "referral", "referringdoctor", "source"}),
        define(F::groups, "groups", K::shortText, {"groups", "group", "tags", "tag", "category", "categories"}),
        define(F::patientNotes, "patient_notes", K::freeText,
               {"patientnotes", "notes", "note", "clinicalnotes", "patientcomments"}, true),
    };
}
}  // namespace

const QList<PatientFieldDefinition>& PatientCsvSchema::definitions()
{
    static const QList<PatientFieldDefinition> table = buildTable();
    return table;
}

const PatientFieldDefinition& PatientCsvSchema::definitionFor(PatientCsvField field)
{
    return definitions()[static_cast<qsizetype>(field)];
}
