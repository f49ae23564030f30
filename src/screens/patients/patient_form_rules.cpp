/*
 * Converts between a patient record, the text a form shows and the row that is stored, and
 * compares such rows. fromPatientRow() and storedNationalId() read a record for the form;
 * registrationFields() and editFields() turn form values into a row, or into an error message when
 * a date stops them. changedFields() and conflictingKeys() then work on rows made by editFields(),
 * which is what makes their plain value comparison meaningful. The functions keep no state; the
 * current time comes in through the Clock argument.
 */
#include "screens/patients/patient_form_rules.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/phone_identity.h"
#include "services/health_identifiers.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_form_utils.h"
#include "utils/value_text.h"

namespace {

QString trimmed(const PatientFormValues& v, const char* key) { return TextUtils::trim(v.get(QString::fromLatin1(key))); }

// An empty entry leaves both flags false and stored empty, so "not given" is distinct from "not
// readable".
struct DateRead {
    QString stored;  // "yyyy-MM-dd" or empty
    bool bad = false;
    bool future = false;
};

// A future date is flagged but still converted: with today at 10/06/2024, "11/06/2024" gives
// stored "2024-06-11" and future true. The caller decides whether that is an error.
DateRead readDate(const QString& typed, const Clock& clock)
{
    DateRead out;
    const QString text = TextUtils::trim(typed);
    if (text.isEmpty())
        return out;
    const auto date = ClinicDateUtils::parseInputDate(text, clock);
    if (!date) {
        out.bad = true;
        return out;
    }
    out.future = ClinicDateUtils::isFutureDate(*date, clock);
    out.stored = ClinicDateUtils::storageDate(*date);
    return out;
}

void put(SyncStoredRow& row, const char* key, const QString& value)
{
    row.insert(QString::fromLatin1(key), SyncStoredValue(value));
}

struct Dates {
    QString dob;          // "yyyy-MM-dd" or empty
    QString anniversary;  // "yyyy-MM-dd" or empty
};

// The two typed dates in storage form, or none with the message that stops the save.
std::optional<Dates> readDates(const PatientFormValues& v, const Clock& clock, QString& error)
{
    // The date of birth is checked first and the first problem ends the reading, so with two bad
    // dates the message names the date of birth.
    const DateRead dob = readDate(v.get(QStringLiteral("date_of_birth")), clock);
    if (dob.bad) {
        error = QStringLiteral("Invalid Date of Birth format. Use DD/MM/YYYY");
        return std::nullopt;
    }
    if (dob.future) {
        error = QStringLiteral("Date of Birth cannot be in the future.");
        return std::nullopt;
    }
    const DateRead anniversary = readDate(v.get(QStringLiteral("anniversary_date")), clock);
    if (anniversary.bad) {  // an anniversary ahead is accepted
        error = QStringLiteral("Invalid Anniversary format. Use DD/MM/YYYY");
        return std::nullopt;
    }
    return Dates{dob.stored, anniversary.stored};
}

// The allergy answer and the clinical texts, in the order both forms write them.
void putClinical(SyncStoredRow& row, const PatientFormValues& v)
{
    // The list and the flag are derived from the same allergy text. The flag also depends on the
    // tick box, so the two columns should be written together.
    const QString allergies = v.get(QStringLiteral("allergies"));
    put(row, "allergies", ClinicFormUtils::encodeAllergies(allergies));
    row.insert(QStringLiteral("no_known_drug_allergies"),
               SyncStoredValue(qint64(ClinicFormUtils::encodeNkdaFlag(allergies, v.noKnownDrugAllergies))));
    for (const char* key : {"remarks", "medical_history", "diagnosis", "referred_by", "groups", "patient_notes"})
        put(row, key, trimmed(v, key));
}

}  // namespace

// A birth date after today counts as age 0, not as a negative number.
int PatientFormRules::ageInYears(QDate birth, QDate today)
{
    const int age = ClinicDateUtils::fullYearsBetween(birth, today);
    return age < 0 ? 0 : age;
}

// Gives no age for text that is not a date or lies in the future, so callers can tell "unknown"
// from an age of 0.
std::optional<int> PatientFormRules::ageFor(const QString& dobText, const Clock& clock, bool fullDateOnly)
{
    const QString text = TextUtils::trim(dobText);
    // With fullDateOnly an unfinished entry is not interpreted: "05/03/19" has 8 characters and
    // gives nothing, while "05/03/1990" has 10 and is parsed.
    if (fullDateOnly && text.size() != 10)
        return std::nullopt;
    const auto date = ClinicDateUtils::parseInputDate(text, clock);
    if (!date || ClinicDateUtils::isFutureDate(*date, clock))
        return std::nullopt;
    return ageInYears(*date, ClinicDateTime::now(clock).date());
}

// Builds the row for a new patient. It holds no patient_number and no ABHA fields, unlike the row
// of editFields().
PatientFormRules::Outcome PatientFormRules::registrationFields(const PatientFormValues& v, const Clock& clock)
{
    Outcome out;
    // readDates() writes its message straight into out.error. The outcome then goes back with
    // fields unset, which is how a caller recognises the failure.
    const auto dates = readDates(v, clock, out.error);
    if (!dates)
        return out;
    SyncStoredRow row;
    put(row, "patient_name", trimmed(v, "patient_name"));
    put(row, "mobile_number", ClinicFormUtils::normalizePhone(v.get(QStringLiteral("mobile_number"))));
    put(row, "contact_number", ClinicFormUtils::normalizePhone(v.get(QStringLiteral("contact_number"))));
    put(row, "email_address", trimmed(v, "email_address"));
    put(row, "secondary_mobile", ClinicFormUtils::normalizePhone(v.get(QStringLiteral("secondary_mobile"))));
    put(row, "gender", v.gender);
    put(row, "address", trimmed(v, "address"));
    put(row, "locality", trimmed(v, "locality"));
    put(row, "city", trimmed(v, "city"));
    put(row, "pincode", trimmed(v, "pincode"));
    put(row, "national_id",
        ClinicFormUtils::retainedNationalId(v.get(QStringLiteral("national_id")), NationalIdValidationContext::registration));
    put(row, "date_of_birth", dates->dob);
    // The typed age is kept just for patients without a date of birth. With "05/03/1990" and age
    // "34" entered, age is stored empty, because a fixed number would go stale beside the date.
    put(row, "age", dates->dob.isEmpty() ? trimmed(v, "age") : QString());
    put(row, "anniversary_date", dates->anniversary);
    put(row, "blood_group", trimmed(v, "blood_group"));
    putClinical(row, v);
    out.fields = std::move(row);
    return out;
}

// Builds the full row of an existing patient, changed or not. It serves three rows that are later
// compared: the record as opened, the form at save time and the record as it stands then. A change
// in how a field is normalised here therefore applies to all three alike.
PatientFormRules::Outcome PatientFormRules::editFields(const PatientFormValues& v, const QString& patientNumber,
                                                       const QString& nationalId, const Clock& clock)
{
    Outcome out;
    const auto dates = readDates(v, clock, out.error);
    if (!dates)
        return out;
    SyncStoredRow row;
    put(row, "patient_number", patientNumber);
    put(row, "patient_name", trimmed(v, "patient_name"));
    put(row, "gender", v.gender);
    put(row, "mobile_number", ClinicFormUtils::normalizePhone(v.get(QStringLiteral("mobile_number"))));
    put(row, "address", trimmed(v, "address"));
    // The national ID is a parameter and is not taken from the form values: the edit screen passes
    // the stored remnant for a record, and the form's own answer when saving.
    put(row, "national_id", nationalId);
    put(row, "abha_number", HealthIdentifiers::normaliseAbhaNumber(v.get(QStringLiteral("abha_number"))));
    put(row, "abha_address", HealthIdentifiers::normaliseAbhaAddress(v.get(QStringLiteral("abha_address"))));
    put(row, "date_of_birth", dates->dob);
    // Unlike at registration, the age is written as typed even when there is a date of birth.
    put(row, "age", trimmed(v, "age"));
    put(row, "contact_number", ClinicFormUtils::normalizePhone(v.get(QStringLiteral("contact_number"))));
    put(row, "email_address", trimmed(v, "email_address"));
    put(row, "secondary_mobile", ClinicFormUtils::normalizePhone(v.get(QStringLiteral("secondary_mobile"))));
    put(row, "locality", trimmed(v, "locality"));
    put(row, "city", trimmed(v, "city"));
    put(row, "pincode", trimmed(v, "pincode"));
    put(row, "anniversary_date", dates->anniversary);
    put(row, "blood_group", trimmed(v, "blood_group"));
    putClinical(row, v);
    out.fields = std::move(row);
    return out;
}

// Values are trimmed first, so a name made of spaces counts as missing. An empty list means both
// required fields are filled.
QStringList PatientFormRules::summaryLines(const PatientFormValues& v)
{
    QStringList lines;
    if (trimmed(v, "patient_name").isEmpty())
        lines << QStringLiteral("Patient name is required");
    if (trimmed(v, "mobile_number").isEmpty())
        lines << QStringLiteral("Mobile number is required");
    return lines;
}

// The order of the keys is their priority, and presence decides, not content: if "patient_name" is
// there but empty, "name" is not consulted. A row with none of the keys gives an empty string.
QString PatientFormRules::firstOf(const JsonObject& row, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (const JsonValue* value = row.find(QString::fromLatin1(key)))
            return ValueText::of(*value);
    return QString();
}

// Turns a stored "1990-03-05" into "05/03/1990", the form in which the user types dates. A stored
// value that cannot be parsed is shown as empty.
QString PatientFormRules::displayDate(const QString& stored)
{
    if (TextUtils::trim(stored).isEmpty())
        return QString();
    const auto date = ClinicDateUtils::parseDate(stored);
    return date ? date->toString(QStringLiteral("dd/MM/yyyy")) : QString();
}

// Several fields accept alternative column names, tried from left to right by firstOf(). Phones,
// dates, the ABHA number and allergies are converted for display; editFields() converts them back
// for storage.
PatientFormValues PatientFormRules::fromPatientRow(const JsonObject& row)
{
    PatientFormValues v;
    auto set = [&](const char* key, const QString& value) { v.text.insert(QString::fromLatin1(key), value); };
    set("patient_name", firstOf(row, {"patient_name", "name"}));
    set("mobile_number", PhoneIdentity::display(firstOf(row, {"mobile_number", "mobile", "phone"})));
    set("secondary_mobile", PhoneIdentity::display(firstOf(row, {"secondary_mobile"})));
    set("contact_number", PhoneIdentity::display(firstOf(row, {"contact_number"})));
    set("email_address", firstOf(row, {"email_address", "email"}));
    set("date_of_birth", displayDate(firstOf(row, {"date_of_birth", "dob"})));
    set("age", firstOf(row, {"age"}));
    set("anniversary_date", displayDate(firstOf(row, {"anniversary_date"})));
    set("abha_number", HealthIdentifiers::formatAbhaNumber(firstOf(row, {"abha_number"})));
    set("abha_address", firstOf(row, {"abha_address"}));
    set("blood_group", firstOf(row, {"blood_group"}));
    set("address", firstOf(row, {"address"}));
    set("locality", firstOf(row, {"locality"}));
    set("city", firstOf(row, {"city"}));
    set("pincode", firstOf(row, {"pincode"}));
    set("allergies", ClinicFormUtils::decodeAllergies(row.value(QStringLiteral("allergies"))));
    set("medical_history", firstOf(row, {"medical_history"}));
    set("diagnosis", firstOf(row, {"diagnosis"}));
    set("referred_by", firstOf(row, {"referred_by"}));
    set("groups", firstOf(row, {"groups", "groups_csv"}));
    set("remarks", firstOf(row, {"remarks"}));
    set("patient_notes", firstOf(row, {"patient_notes"}));
    const QString gender = firstOf(row, {"gender", "sex"});
    v.gender = gender;  // a record without one keeps none; nobody chose "Male" for it
    v.noKnownDrugAllergies = TextUtils::trim(firstOf(row, {"no_known_drug_allergies"})) == QLatin1String("1");
    return v;
}

// Sorts the stored ID into three cases: none on file, a usable remnant with its masked display, or
// one that must be entered again. In the last case remnant is empty, so an unusable value is not
// carried into a row.
PatientFormRules::StoredNationalId PatientFormRules::storedNationalId(const JsonObject& row)
{
    StoredNationalId out;
    const JsonValue& marker = row.value(QStringLiteral("national_id_needs_replacement"));
    // The marker may come as a boolean or as a value whose text is "1"; anything else counts as
    // not set.
    const bool flagged = (marker.isBool() && marker.toBool()) || (!marker.isBool() && ValueText::of(marker) == QLatin1String("1"));
    try {
        if (const auto remnant = ClinicFormUtils::normalizeStoredNationalId(firstOf(row, {"national_id", "aadhar"}))) {
            out.remnant = *remnant;
            out.onFile = true;
            out.display = ClinicFormUtils::maskedNationalId(*remnant);
        }
    } catch (const FormatError&) {
        out.onFile = true;
        out.needsReplacement = true;
    }
    // The marker outranks a value that was read successfully above, so the remnant is cleared
    // again. It also reports an ID on file when the column itself is empty.
    if (flagged) {
        out.onFile = true;
        out.needsReplacement = true;
        out.remnant.clear();
    }
    // This comes after both checks because it must replace the masked display that a readable but
    // flagged ID has already been given.
    if (out.needsReplacement)
        out.display = QString::fromLatin1(kNeedsReplacement);
    return out;
}

// Keeps the patient number, which identifies the record, plus the fields that differ. If just the
// city went from "A" to "B", the result holds patient_number and city.
SyncStoredRow PatientFormRules::changedFields(const SyncStoredRow& edited, const SyncStoredRow& original)
{
    SyncStoredRow out;
    out.insert(QStringLiteral("patient_number"), edited.value(QStringLiteral("patient_number")));
    for (const QString& key : edited.keys()) {
        if (key == QLatin1String("patient_number"))
            continue;
        // A key the original lacks counts as changed, so an empty original returns the whole
        // edited row.
        if (!original.contains(key) || !(original.value(key) == edited.value(key)))
            out.insert(key, edited.value(key));
    }
    return out;
}

// Compares three versions of each changed field. With original "A" and typed "B", a current value
// of "C" is a conflict, while "A" (untouched elsewhere) and "B" (same change made there) are not.
// Fields the user did not change are not examined, so changes made to them elsewhere do not block
// a save.
QStringList PatientFormRules::conflictingKeys(const SyncStoredRow& changed, const SyncStoredRow& original,
                                              const SyncStoredRow& current)
{
    QStringList keys;
    for (const QString& key : changed.keys()) {
        if (key == QLatin1String("patient_number"))
            continue;
        // A field changed elsewhere to the same value as typed here is no conflict.
        if (!(current.value(key) == original.value(key)) && !(current.value(key) == changed.value(key)))
            keys << key;
    }
    return keys;
}
