/*
 * Runs ComplianceStatusService over an in-memory clinic and checks the wording, value and state of
 * single facts, found by their position in the list. The service reads the Clinic fixture through
 * closures, so a test changes a field and the next read sees it. Two tests walk tables of cases
 * around a day limit, one for the registration's end date and one for the age of the last backup
 * check. The third compares an empty clinic with a partly recorded one. The backup time is written
 * through the service itself, so that test moves the clock back to record and forward again to
 * read.
 */
#include "services/privacy/compliance_status_service.h"
#include "support/settable_clock.h"

#include <QMap>
#include <gtest/gtest.h>

namespace {

// 10:00 in Kolkata on 1 June 2026.
const Instant kNow = Instant::fromUtc(2026, 6, 1, 4, 30, 0);

struct Clinic {
    SettableClock clock{kNow};
    DoctorProfile profile;
    std::optional<RetentionPolicy> policy;
    QMap<QString, QString> settings;
    bool gated = true;

    // The closures capture this and the backend takes the clock's address, so the Clinic must stay
    // in place for as long as the returned service is used.
    ComplianceStatusService service()
    {
        ComplianceStatusService::Backend b;
        b.doctorProfile = [this] { return profile; };
        b.notice = [] { return PrivacyNotice::builtIn(); };
        // An unset policy falls back to the default RetentionPolicy, whose periods the empty
        // clinic's facts show.
        b.policy = [this] { return policy.value_or(RetentionPolicy()); };
        b.getSetting = [this](const QString& key) -> std::optional<QString> {
            // Tells a key that was never stored from one stored with an empty value; value() alone
            // would give an empty string for both.
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        };
        b.saveSetting = [this](const QString& key, const QString& value) { settings.insert(key, value); };
        b.isGated = [this] { return gated; };
        b.clock = &clock;
        return ComplianceStatusService(b);
    }
    // The index follows the service's own order: 1 is the registration date and 9 the backup
    // check. A fact inserted earlier in that list shifts the numbers used in these tests.
    ComplianceFact fact(int i) { return service().read().facts.at(i); }
};

TEST(ComplianceStatusTest, RegistrationDateIsFlaggedFromSixtyDaysLeft)
{
    struct Case {
        const char* validUntil;
        const char* detail;
        ComplianceState state;
    };
    // Days count from 1 June 2026: 31 July is 30 + 30 = 60 days away and already warns, 1 August
    // is 61 and does not. The last valid day reads as ending today, not as expired. Text that is
    // no date counts as unrecorded.
    const Case cases[] = {
        {"2026-06-01", "This registration ends today.", ComplianceState::attention},
        {"2026-08-01", "In good standing.", ComplianceState::known},                 // 61 days
        {"2026-07-31", "Renew within 60 days.", ComplianceState::attention},         // 60 days
        {"2026-05-31", "This registration has expired.", ComplianceState::attention},
        {"soon", "Without a date, nothing can warn you before it lapses.", ComplianceState::unrecorded},
    };
    for (const Case& c : cases) {
        Clinic clinic;
        clinic.profile = DoctorProfile().with(DoctorProfile::Field::registrationValidUntil, QString::fromUtf8(c.validUntil));
        const ComplianceFact f = clinic.fact(1);
        EXPECT_EQ(f.detail, QString::fromUtf8(c.detail)) << c.validUntil;
        EXPECT_EQ(f.state, c.state) << c.validUntil;
    }
    // A date far from any limit, used to check how the value is displayed.
    Clinic clinic;
    clinic.profile = DoctorProfile().with(DoctorProfile::Field::registrationValidUntil, QStringLiteral("2031-03-05"));
    EXPECT_EQ(clinic.fact(1).value, QStringLiteral("05 Mar 2031"));
}

TEST(ComplianceStatusTest, BackupCheckGoesStaleAfterNinetyDays)
{
    struct Case {
        int daysAgo;
        const char* detail;
        ComplianceState state;
    };
    // Day 90 is still fine and day 91 is the first stale one.
    const Case cases[] = {
        {0, "Checked today.", ComplianceState::known},
        {1, "Checked yesterday.", ComplianceState::known},
        {90, "Checked 90 days ago.", ComplianceState::known},
        {91, "Checked 91 days ago. A backup checked once a year is a backup nobody has checked.", ComplianceState::attention},
    };
    for (const Case& c : cases) {
        Clinic clinic;
        // Records the check in the past: 91 days is 91 × 86,400 = 7,862,400 seconds back. Kolkata
        // has no clock changes, so whole days keep the local time at 10:00 and the day count
        // exact.
        clinic.clock.set(kNow.plusSeconds(-std::int64_t(c.daysAgo) * 86'400));
        // This service is a temporary; the recorded time lives on in clinic.settings, where the
        // next service finds it.
        clinic.service().recordBackupVerified();
        clinic.clock.set(kNow);
        const ComplianceFact f = clinic.fact(9);
        EXPECT_EQ(f.detail, QString::fromUtf8(c.detail)) << c.daysAgo;
        EXPECT_EQ(f.state, c.state) << c.daysAgo;
    }
    Clinic never;
    // A stored time that cannot be read is treated as no check at all, not as an old one.
    never.settings.insert(QStringLiteral("compliance_backup_verified_at"), QStringLiteral("garbage"));
    EXPECT_EQ(never.fact(9).value, QStringLiteral("Never checked"));
    EXPECT_EQ(never.fact(9).state, ComplianceState::unrecorded);
    Clinic stored;
    stored.service().recordBackupVerified();
    // The trailing Z marks the stored time as UTC, while the fact shows a plain date.
    EXPECT_TRUE(stored.settings.value(QStringLiteral("compliance_backup_verified_at")).endsWith(QLatin1Char('Z')));
    EXPECT_EQ(stored.fact(9).value, QStringLiteral("01 Jun 2026"));
}

TEST(ComplianceStatusTest, UnrecordedFactsAreCountedAndTheRestReadFromRecords)
{
    Clinic empty;
    // An ungated clinic makes the device users fact unrecorded, one of the six counted below.
    empty.gated = false;
    const ComplianceStatus s = empty.service().read();
    ASSERT_EQ(s.facts.size(), 11);
    ASSERT_EQ(s.doesNotDo.size(), 5);
    // Registration, its date, prescriber, registry ids, device users, backup.
    EXPECT_EQ(s.unrecordedCount, 6);
    EXPECT_EQ(s.facts.at(7).value, QStringLiteral("Not set up"));
    EXPECT_EQ(s.facts.at(3).value, QStringLiteral("Not recorded"));
    EXPECT_EQ(s.facts.at(4).value, QStringLiteral("Version 2026-08-05"));
    EXPECT_EQ(s.facts.at(4).detail,
              QStringLiteral("8 statements. Every consent records the version in force when it was taken."));
    EXPECT_EQ(s.facts.at(5).value, QStringLiteral("3 years after the last contact"));
    EXPECT_EQ(s.facts.at(5).detail, QStringLiteral("Paediatric records to age 18 plus 3 years; medico-legal 10 years. Nothing "
                                                   "is deleted automatically."));

    Clinic recorded;
    recorded.profile = DoctorProfile()
                           .with(DoctorProfile::Field::hfrId, QStringLiteral("IN2710000123"))
                           .with(DoctorProfile::Field::clinicalEstablishmentRegNo, QStringLiteral("CE/42"))
                           .with(DoctorProfile::Field::registeringAuthority, QStringLiteral("District Health Office"));
    // The detail text shows 21 as the age, 4 as the years added and 12 as the medico-legal period.
    // They differ from each other and from the defaults 18, 3 and 10, so a mixed-up field would
    // show.
    recorded.policy = RetentionPolicy{5, 4, 12, 21};
    const ComplianceStatus r = recorded.service().read();
    EXPECT_EQ(r.facts.at(3).value, QStringLiteral("HFR IN2710000123"));
    EXPECT_EQ(r.facts.at(0).detail, QStringLiteral("Issued by District Health Office"));
    EXPECT_EQ(r.facts.at(5).detail, QStringLiteral("Paediatric records to age 21 plus 4 years; medico-legal 12 years. Nothing "
                                                   "is deleted automatically."));
    EXPECT_EQ(r.facts.at(7).value, QStringLiteral("Named users, with PINs"));
    // Three of the six are now on record: the registration, the registry id and, as gated starts
    // true, the device users. The registration date, prescriber and backup check remain.
    EXPECT_EQ(r.unrecordedCount, 3);
}

}  // namespace
