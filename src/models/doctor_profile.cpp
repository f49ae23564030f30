/*
 * Holds the profile as an array of texts indexed by field, and converts it to and from a JSON
 * object by walking that array beside the list of key names. Reading is strict about types and
 * throws FormatError, while a missing key is simply empty text. The remaining methods answer
 * questions about the filled-in values.
 */
#include "models/doctor_profile.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"

// The position of a name here is the index of its value, and with() stores by the field's number,
// so this order must match the Field enum. Swapping two names would load stored values into the
// wrong fields without any error.
const QStringList& DoctorProfile::keys()
{
    static const QStringList all = {
        QStringLiteral("doctorName"),
        QStringLiteral("clinicName"),
        QStringLiteral("specialization"),
        QStringLiteral("shortDescription"),
        QStringLiteral("clinicAddress"),
        QStringLiteral("whatsappNumber"),
        QStringLiteral("profileImagePath"),
        QStringLiteral("doctorNameHindi"),
        QStringLiteral("clinicNameHindi"),
        QStringLiteral("googleReviewLink"),
        QStringLiteral("clinicPhone"),
        QStringLiteral("clinicPhoneSecondary"),
        QStringLiteral("clinicTagline"),
        QStringLiteral("clinicFullAddress"),
        QStringLiteral("defaultNewPatientFee"),
        QStringLiteral("defaultOldPatientFee"),
        QStringLiteral("qualification"),
        QStringLiteral("registrationNumber"),
        QStringLiteral("registrationCouncil"),
        QStringLiteral("clinicalEstablishmentRegNo"),
        QStringLiteral("registeringAuthority"),
        QStringLiteral("registrationValidUntil"),
        QStringLiteral("hprId"),
        QStringLiteral("hfrId"),
    };
    return all;
}

// Returns a changed copy and leaves this profile as it was. A null text is stored as empty text,
// as fromMap does for a missing key.
DoctorProfile DoctorProfile::with(Field field, const QString& value) const
{
    DoctorProfile copy = *this;
    copy._values[std::size_t(field)] = value.isNull() ? QStringLiteral("") : value;
    return copy;
}

JsonObject DoctorProfile::toMap() const
{
    JsonObject map;
    const QStringList& names = keys();
    for (std::size_t i = 0; i < _values.size(); ++i)
        map.insert(names[qsizetype(i)], _values[i].isNull() ? QStringLiteral("") : _values[i]);
    return map;
}

QString DoctorProfile::toJson() const { return QString::fromUtf8(JsonWriter::write(toMap())); }

// Keys outside the list are ignored. A value that is not text is refused, not converted: the fee
// "500" loads, but the number 500 throws, and no partly filled profile is returned.
DoctorProfile DoctorProfile::fromMap(const JsonObject& map)
{
    DoctorProfile profile;
    const QStringList& names = keys();
    for (std::size_t i = 0; i < profile._values.size(); ++i) {
        const JsonValue* v = map.find(names[qsizetype(i)]);
        if (!v || v->isNull()) {
            profile._values[i] = QStringLiteral("");
            continue;
        }
        if (!v->isString())
            throw FormatError(QStringLiteral("doctor_profile_field_not_text"));
        profile._values[i] = *v->stringPtr();
    }
    return profile;
}

// Text that is not JSON throws with the reader's own error code; valid JSON of another kind, such
// as a list, throws a separate one.
DoctorProfile DoctorProfile::fromJson(const QString& json)
{
    const auto decoded = JsonReader::read(json.toUtf8());
    if (!decoded)
        throw FormatError(QString::fromLatin1(decoded.errorCode()));
    if (!decoded.value.isObject())
        throw FormatError(QStringLiteral("doctor_profile_not_object"));
    return fromMap(decoded.value.toObject());
}

// Both values are trimmed first, so spaces alone do not count as a name or a registration number.
bool DoctorProfile::canPrescribe() const
{
    return !TextUtils::trim(doctorName()).isEmpty() && !TextUtils::trim(registrationNumber()).isEmpty();
}

// Tests the six values as stored, without trimming, and does not include the registration number,
// so a complete profile may still be unable to prescribe.
bool DoctorProfile::isComplete() const
{
    for (Field f : {Field::doctorName, Field::clinicName, Field::specialization, Field::clinicAddress,
                    Field::whatsappNumber, Field::clinicPhone}) {
        if (value(f).isEmpty())
            return false;
    }
    return true;
}

std::optional<int> DoctorProfile::registrationDaysRemaining() const
{
    return registrationDaysRemaining(ClinicDateTime::now(Clock::system()));
}

// Counts calendar days and ignores the time of day: with expiry on 30 June, 28 June gives 2, 30
// June gives 0 and 1 July gives -1. A date that cannot be read gives nothing, which callers must
// keep apart from 0.
std::optional<int> DoctorProfile::registrationDaysRemaining(const ClinicDateTime& now) const
{
    const auto expiry = ClinicDateUtils::parseIso8601(TextUtils::trim(registrationValidUntil()));
    if (!expiry)
        return std::nullopt;
    return int(now.date().daysTo(expiry->date()));
}
