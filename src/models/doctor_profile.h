#pragma once

#include "runtime/json_value.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

// The doctor's and the clinic's identity: names in English and Hindi,
// qualification and registration, the clinic's establishment registration and its
// expiry, registry identifiers, addresses, phones, the WhatsApp number and
// greeting, the review link, the profile photo and the default fees. One per
// clinic, kept as JSON text under the shared setting "doctor_profile".
//
// 24 text fields, never null; "not set" is the empty text. Their order is the
// order of the map and of the stored JSON text.
class DoctorProfile {
public:
    enum class Field {
        doctorName,
        clinicName,
        specialization,
        shortDescription,
        clinicAddress,
        whatsappNumber,
        profileImagePath,
        doctorNameHindi,
        clinicNameHindi,
        googleReviewLink,
        clinicPhone,
        clinicPhoneSecondary,
        clinicTagline,
        clinicFullAddress,
        defaultNewPatientFee,
        defaultOldPatientFee,
        qualification,
        registrationNumber,
        registrationCouncil,
        clinicalEstablishmentRegNo,
        registeringAuthority,
        registrationValidUntil,
        hprId,
        hfrId,
        FieldCount
    };

    // The key of a field ("doctorName", ...), and all keys in order.
    static const QStringList& keys();

    DoctorProfile() = default;  // the empty profile

    const QString& value(Field field) const { return _values[std::size_t(field)]; }
    DoctorProfile with(Field field, const QString& value) const;

    // The 24 keys to their texts, in order.
    JsonObject toMap() const;
    // Compact JSON of toMap (no white space; Hindi written as itself).
    QString toJson() const;
    // Missing keys and null values give the empty text; any other non-text value
    // under one of the 24 keys fails the whole call with the FormatError
    // "doctor_profile_field_not_text". Other keys are ignored.
    static DoctorProfile fromMap(const JsonObject& map);
    // FormatError "doctor_profile_not_object" when the JSON is not an object, or the
    // JSON reader's code when it is not JSON at all.
    static DoctorProfile fromJson(const QString& json);

    // Doctor's name and registration number both set (after trimming).
    bool canPrescribe() const;
    // The six fields of a finished setup have a length above zero (untrimmed).
    bool isComplete() const;
    // Whole days from `now`'s calendar day to the registration's last valid day:
    // positive before it, 0 on it, negative after; nothing when no readable date.
    std::optional<int> registrationDaysRemaining(const ClinicDateTime& now) const;
    std::optional<int> registrationDaysRemaining() const;

    const QString& doctorName() const { return value(Field::doctorName); }
    const QString& clinicName() const { return value(Field::clinicName); }
    const QString& specialization() const { return value(Field::specialization); }
    const QString& shortDescription() const { return value(Field::shortDescription); }
    const QString& clinicAddress() const { return value(Field::clinicAddress); }
    const QString& whatsappNumber() const { return value(Field::whatsappNumber); }
    const QString& profileImagePath() const { return value(Field::profileImagePath); }
    const QString& doctorNameHindi() const { return value(Field::doctorNameHindi); }
    const QString& clinicNameHindi() const { return value(Field::clinicNameHindi); }
    const QString& googleReviewLink() const { return value(Field::googleReviewLink); }
    const QString& clinicPhone() const { return value(Field::clinicPhone); }
    const QString& clinicPhoneSecondary() const { return value(Field::clinicPhoneSecondary); }
    const QString& clinicTagline() const { return value(Field::clinicTagline); }
    const QString& clinicFullAddress() const { return value(Field::clinicFullAddress); }
    const QString& defaultNewPatientFee() const { return value(Field::defaultNewPatientFee); }
    const QString& defaultOldPatientFee() const { return value(Field::defaultOldPatientFee); }
    const QString& qualification() const { return value(Field::qualification); }
    const QString& registrationNumber() const { return value(Field::registrationNumber); }
    const QString& registrationCouncil() const { return value(Field::registrationCouncil); }
    const QString& clinicalEstablishmentRegNo() const { return value(Field::clinicalEstablishmentRegNo); }
    const QString& registeringAuthority() const { return value(Field::registeringAuthority); }
    const QString& registrationValidUntil() const { return value(Field::registrationValidUntil); }
    const QString& hprId() const { return value(Field::hprId); }
    const QString& hfrId() const { return value(Field::hfrId); }

    bool operator==(const DoctorProfile& other) const { return _values == other._values; }

private:
    std::array<QString, std::size_t(Field::FieldCount)> _values;
};
