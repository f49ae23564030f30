/*
 * Checks which clinic name, phone and registration details end up on paper. A profile and two
 * older settings go into ClinicIdentity::from(), and the resulting name, phone and printed lines
 * are compared with fixed text. Blank text counts as not set throughout, and values are trimmed
 * before use.
 */
#include "models/clinic_identity.h"

#include <gtest/gtest.h>

// Which text names the clinic on paper: the profile the clinic fills, the older settings only
// where the profile is empty, "Halvyra" only where nothing is set.
TEST(ClinicIdentity, TheProfileWinsTheOlderSettingsFillGapsAndHalvyraOnlyWhenNothingIsSet)
{
    using F = DoctorProfile::Field;
    // Row two has a profile name of only blanks, so the setting " Old name " is used and trimmed
    // to "Old name". In row three nothing is set: the name becomes "Halvyra", but the phone has no
    // such default and stays empty.
    struct Case {
        QString profileName, profilePhone, nameSetting, phoneSetting;
        QString name, phone;
    } cases[] = {
        {QStringLiteral(" Shanti Clinic "), QStringLiteral("020 1234"), QStringLiteral("Old name"), QStringLiteral("999"),
         QStringLiteral("Shanti Clinic"), QStringLiteral("020 1234")},
        {QStringLiteral("  "), QString(), QStringLiteral(" Old name "), QStringLiteral(" 999 "), QStringLiteral("Old name"),
         QStringLiteral("999")},
        {QString(), QString(), QStringLiteral("   "), QString(), QStringLiteral("Halvyra"), QString()},
    };
    for (const Case& c : cases) {
        // with() returns a changed profile rather than altering the one it is called on, so calls
        // can be chained from a temporary.
        const DoctorProfile profile = DoctorProfile().with(F::clinicName, c.profileName).with(F::clinicPhone, c.profilePhone);
        const ClinicIdentity id = ClinicIdentity::from(profile, c.nameSetting, c.phoneSetting);
        EXPECT_EQ(id.name, c.name) << c.profileName.toStdString();
        EXPECT_EQ(id.phone, c.phone) << c.profileName.toStdString();
    }
}

TEST(ClinicIdentity, ContactAndRegistrationLinesCarryOnlyWhatIsSet)
{
    using F = DoctorProfile::Field;
    // The default name does not leak into these lines: an empty profile prints no contact or
    // registration line at all.
    EXPECT_TRUE(ClinicIdentity::from(DoctorProfile()).contactLines().isEmpty());
    EXPECT_EQ(ClinicIdentity::from(DoctorProfile()).registrationLine(), QString());

    const DoctorProfile full = DoctorProfile()
                                   .with(F::clinicAddress, QStringLiteral("Pune"))
                                   .with(F::clinicFullAddress, QStringLiteral("12 MG Road, Pune"))
                                   .with(F::clinicPhone, QStringLiteral("020 1234"))
                                   .with(F::clinicPhoneSecondary, QStringLiteral("98200 11111"))
                                   .with(F::clinicalEstablishmentRegNo, QStringLiteral("CE/77"))
                                   .with(F::registrationNumber, QStringLiteral(" MMC 48213 "))
                                   .with(F::registrationCouncil, QStringLiteral("Maharashtra Medical Council"));
    const ClinicIdentity id = ClinicIdentity::from(full);
    // The full address replaces the short "Pune" instead of joining it, and the two phones share
    // one line.
    EXPECT_EQ(id.contactLines(), (QStringList{QStringLiteral("12 MG Road, Pune"), QStringLiteral("Phone: 020 1234 / 98200 11111"),
                                              QStringLiteral("Clinic Reg. No. CE/77")}));
    // The number is trimmed first, then the council follows after a comma.
    EXPECT_EQ(id.registrationLine(), QStringLiteral("Reg. No. MMC 48213, Maharashtra Medical Council"));
    // The short address stands in for a missing full one; a council alone prints nothing.
    const ClinicIdentity shortOnly = ClinicIdentity::from(DoctorProfile()
                                                              .with(F::clinicAddress, QStringLiteral("Pune"))
                                                              .with(F::registrationCouncil, QStringLiteral("MMC")));
    EXPECT_EQ(shortOnly.contactLines(), QStringList{QStringLiteral("Pune")});
    EXPECT_EQ(shortOnly.registrationLine(), QString());
}
