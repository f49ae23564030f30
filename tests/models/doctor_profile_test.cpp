/*
 * Checks the doctor profile's stored JSON form and the rules derived from its fields. Profiles are
 * built by chaining with(), written with toJson() and decoded with fromJson(), which either
 * returns a whole profile or throws. The derived rules cover prescribing, completeness and the
 * days left on a registration, and they do not agree on whether blanks count as filled.
 */
#include "models/doctor_profile.h"

#include "runtime/format_error.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
using F = DoctorProfile::Field;

// Fills what both canPrescribe() and isComplete() ask for, so a test can spoil one field and see
// that rule alone change.
DoctorProfile complete()
{
    return DoctorProfile()
        .with(F::doctorName, QStringLiteral("Dr. Anil Sharma"))
        .with(F::clinicName, QStringLiteral("Sharma Clinic"))
        .with(F::specialization, QStringLiteral("General Physician"))
        .with(F::clinicAddress, QStringLiteral("Pune"))
        .with(F::whatsappNumber, QStringLiteral("+919876543210"))
        .with(F::clinicPhone, QStringLiteral("+912024440000"))
        .with(F::doctorNameHindi, QStringLiteral(u"डॉ. अनिल शर्मा"))
        .with(F::clinicNameHindi, QStringLiteral(u"शर्मा क्लिनिक"))
        .with(F::registrationNumber, QStringLiteral("MMC-12345"))
        .with(F::defaultNewPatientFee, QStringLiteral("500"))
        .with(F::registrationValidUntil, QStringLiteral("2026-01-10"));
}

TEST(DoctorProfile, StoredFormHasTheTwentyFourKeysInOrder)
{
    const DoctorProfile profile = complete();
    // Map and key list could change together unnoticed, so the count and the literal text below
    // pin them separately.
    EXPECT_EQ(profile.toMap().keys(), DoctorProfile::keys());
    EXPECT_EQ(DoctorProfile::keys().size(), 24);
    EXPECT_EQ(DoctorProfile().toJson(),
              QStringLiteral("{\"doctorName\":\"\",\"clinicName\":\"\",\"specialization\":\"\",\"shortDescription\":\"\","
                             "\"clinicAddress\":\"\",\"whatsappNumber\":\"\",\"profileImagePath\":\"\","
                             "\"doctorNameHindi\":\"\",\"clinicNameHindi\":\"\",\"googleReviewLink\":\"\","
                             "\"clinicPhone\":\"\",\"clinicPhoneSecondary\":\"\",\"clinicTagline\":\"\","
                             "\"clinicFullAddress\":\"\",\"defaultNewPatientFee\":\"\",\"defaultOldPatientFee\":\"\","
                             "\"qualification\":\"\",\"registrationNumber\":\"\",\"registrationCouncil\":\"\","
                             "\"clinicalEstablishmentRegNo\":\"\",\"registeringAuthority\":\"\","
                             "\"registrationValidUntil\":\"\",\"hprId\":\"\",\"hfrId\":\"\"}"));
    // Hindi is written as itself, not escaped.
    EXPECT_TRUE(profile.toJson().contains(QStringLiteral(u"\"doctorNameHindi\":\"डॉ. अनिल शर्मा\"")));
    const DoctorProfile back = DoctorProfile::fromJson(profile.toJson());
    EXPECT_EQ(back, profile);
    EXPECT_EQ(back.doctorNameHindi(), QStringLiteral(u"डॉ. अनिल शर्मा"));
}

TEST(DoctorProfile, DecodingIsAllOrNothing)
{
    // A null or absent key reads as empty text, and an unknown key is ignored even though its
    // value is a number.
    const DoctorProfile partial =
        DoctorProfile::fromJson(QStringLiteral("{\"doctorName\":\"Dr. A\",\"clinicName\":null,\"extra\":5}"));
    EXPECT_EQ(partial.doctorName(), QStringLiteral("Dr. A"));
    EXPECT_EQ(partial.clinicName(), QStringLiteral(""));
    EXPECT_EQ(partial.hfrId(), QStringLiteral(""));

    // One known field of the wrong type rejects the whole profile: in the first row the good
    // doctorName is not kept. A fee must be text too, so 500 fails where "500" would pass.
    const struct {
        const char* json;
        const char* code;
    } bad[] = {
        {"{\"doctorName\":\"Dr. A\",\"defaultNewPatientFee\":500}", "doctor_profile_field_not_text"},
        {"{\"hprId\":true}", "doctor_profile_field_not_text"},
        {"{\"clinicName\":[\"x\"]}", "doctor_profile_field_not_text"},
        {"[\"Dr. A\"]", "doctor_profile_not_object"},
        {"\"Dr. A\"", "doctor_profile_not_object"},
    };
    for (const auto& b : bad)
        EXPECT_EQ(thrownMessage<FormatError>([&] { DoctorProfile::fromJson(QString::fromLatin1(b.json)); }),
                  QString::fromLatin1(b.code))
            << b.json;
    // Broken and empty JSON must throw the same error type, but the message is left open here.
    EXPECT_THROW(DoctorProfile::fromJson(QStringLiteral("{\"doctorName\":")), FormatError);
    EXPECT_THROW(DoctorProfile::fromJson(QStringLiteral("")), FormatError);
}

TEST(DoctorProfile, DerivedRules)
{
    const DoctorProfile empty;
    EXPECT_FALSE(empty.canPrescribe());
    EXPECT_FALSE(empty.isComplete());
    EXPECT_EQ(empty.registrationDaysRemaining(ClinicDateTime::local(2026, 1, 1)), std::nullopt);

    EXPECT_TRUE(complete().canPrescribe());
    // Prescribing needs a real name and registration number, so blanks count as missing, the
    // no-break space included.
    EXPECT_FALSE(complete().with(F::registrationNumber, QStringLiteral("   ")).canPrescribe());
    EXPECT_FALSE(complete().with(F::doctorName, QStringLiteral("\u00a0")).canPrescribe());

    DoctorProfile spaces;
    // Completeness, by contrast, only asks that these six fields are not empty: a single space
    // fills one, and clearing the phone alone undoes it.
    for (F f : {F::doctorName, F::clinicName, F::specialization, F::clinicAddress, F::whatsappNumber, F::clinicPhone})
        spaces = spaces.with(f, QStringLiteral(" "));
    EXPECT_TRUE(spaces.isComplete());
    EXPECT_FALSE(spaces.with(F::clinicPhone, QStringLiteral("")).isComplete());

    // Days are counted between calendar dates, with the time of day ignored. From 1 January 15:00
    // to the 10th is 9, the last day gives 0 even at 23:59, and the day after gives -1. With an
    // expiry of 18:00 on the 10th, 23:00 on the 9th still gives 1, though only 19 hours remain. A
    // date that does not exist, such as 30 February, gives no value instead of rolling into March.
    const struct {
        const char* validUntil;
        ClinicDateTime now;
        std::optional<int> days;
    } cases[] = {
        {"2026-01-10", ClinicDateTime::local(2026, 1, 1, 15), 9},
        {"2026-01-10", ClinicDateTime::local(2026, 1, 10, 23, 59), 0},
        {"2026-01-10", ClinicDateTime::local(2026, 1, 11), -1},
        {" 2026-01-10 ", ClinicDateTime::local(2026, 1, 9), 1},
        {"20260110", ClinicDateTime::local(2026, 1, 9), 1},
        {"2026-01-10T18:00:00", ClinicDateTime::local(2026, 1, 9, 23), 1},
        {"2027-01-10", ClinicDateTime::local(2026, 1, 10), 365},
        {"10/01/2026", ClinicDateTime::local(2026, 1, 1), std::nullopt},
        {"", ClinicDateTime::local(2026, 1, 1), std::nullopt},
        {"   ", ClinicDateTime::local(2026, 1, 1), std::nullopt},
        {"2026-02-30", ClinicDateTime::local(2026, 1, 1), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete().with(F::registrationValidUntil, QString::fromLatin1(c.validUntil)).registrationDaysRemaining(c.now),
                  c.days)
            << c.validUntil;
    }
}
}  // namespace
